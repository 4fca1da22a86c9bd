// Fuzz target for the configuration document reader and the binary value
// decoder. The first byte picks the entry point; the rest is the input.
// Every bad input must end as a kor::configng::TixConfigError with a text;
// anything else (a crash, another exception type) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include <yaml-cpp/binary.h>

#include <kor/configng/TixConfigDocument.hpp>

namespace cg = kor::configng;

namespace {

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

// Reads every leaf of a document in every typed way and walks every member,
// as the parameter access would.
void Walk(const cg::TixConfigInstanceNode& node, int depth) {
    if (depth > 200) Finding("walk deeper than the reader allows");
    switch (node.GetKind()) {
    case cg::TixConfigNodeKind::MAP:
        for (const auto& member : node.Members()) {
            if (!node.HasMember(member.first)) Finding("member not found by its own name");
            Walk(node[member.first], depth + 1);
        }
        return;
    case cg::TixConfigNodeKind::SEQUENCE:
        for (std::uint64_t i = 0; i < node.GetSize(); ++i) Walk(node[i], depth + 1);
        return;
    default:
        break;
    }
    try { (void)node.GetValue<int>(); } catch (const cg::TixConfigValueError&) {}
    try { (void)node.GetValue<double>(); } catch (const cg::TixConfigValueError&) {}
    try { (void)node.GetValue<std::string>(); } catch (const cg::TixConfigValueError&) {}
}

void FuzzDocument(const std::string& text) {
    cg::TixConfigDocument document;
    try {
        document = cg::TixConfigDocument::LoadFromString(text, "fuzz");
    } catch (const cg::TixConfigError& e) {
        if (std::string(e.what()).empty()) Finding("error without a text");
        return;
    }
    for (const auto& entry : document.Instances().Entries()) Walk(entry.second, 0);
    (void)document.Check();
    // What we write, we read back.
    cg::TixConfigDocument copy = document;
    copy.Merge(document);
    copy.Merge(copy);
    try {
        (void)cg::TixConfigDocument::LoadFromString(document.ToYaml(), "fuzz-out");
    } catch (const cg::TixConfigError& e) {
        // The emitter may write keys the reader refuses only if the reader's
        // limits are hit; any other refusal is a finding.
        const std::string what = e.what();
        if (what.find("nodes") == std::string::npos && what.find("nesting") == std::string::npos) {
            std::fprintf(stderr, "%s\n", what.c_str());
            Finding("written document does not read back");
        }
    }
}

void FuzzBinary(const std::string& text) {
    cg::Binary decoded;
    try {
        decoded = cg::Binary::FromBase64(text);
    } catch (const cg::TixConfigValueError& e) {
        if (std::string(e.what()).empty()) Finding("error without a text");
        return;
    }
    // Accepted input is canonical: it decodes as the library decodes it and
    // encodes back to itself without its white space.
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') digits.push_back(c);
    }
    if (decoded.ToBase64() != digits) Finding("accepted Base64 is not canonical");
    if (YAML::DecodeBase64(digits) != decoded.data()) Finding("decoders disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        if (data[0] & 1) {
            FuzzBinary(text);
        } else {
            FuzzDocument(text);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unexpected %s\n", e.what());
        Finding("exception that is not a configuration error");
    }
    return 0;
}
