// The configuration document: YAML reading, the map builder, merge, check.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>
#include <string>

#include <kor/configng/TixConfigDocument.hpp>

namespace cg = kor::configng;
using Node = cg::TixConfigInstanceNode;

namespace {

// Registers one key the way the parameter access does: a builder with one
// path, a scalar leaf, then a fresh document or a merge.
template <typename T>
void Register(std::optional<cg::TixConfigDocument>& store, const std::vector<std::string>& parts, const T& value) {
    // Needs at least one part, since parts[0] is read unchecked. Each indexing returns a reference
    // one level deeper and reassigning `reference` walks it down, so {"cfg", "estimate",
    // "period_ms"} ends at cfg/estimate/period_ms.
    cg::TixConfigMapBuilder builder;
    auto reference = builder[parts[0]];
    for (std::size_t i = 1; i < parts.size(); ++i) {
        reference = reference[parts[i]];
    }
    Node node(cg::TixConfigNodeKind::SCALAR);
    node.SetValue<T>(value);
    // Assigning a node through the reference places the scalar leaf at the end of the walked path.
    reference = node;
    // The first registration builds the document from the builder. Every later one builds a
    // throwaway document and merges it in, so earlier keys stay.
    if (!store) {
        store.emplace();
        store->SetInstancesFromMap(builder);
    } else {
        cg::TixConfigDocument temporary;
        temporary.SetInstancesFromMap(builder);
        store->Merge(temporary);
    }
}

// Keeps the issue messages in order so a test can compare the whole list at once.
std::vector<std::string> Messages(const cg::TixConfigDocumentIssues& issues) {
    std::vector<std::string> messages;
    for (const auto& issue : issues) messages.push_back(issue.GetMessage());
    return messages;
}

// Returns the message of a TixConfigError thrown while loading, or an empty string when the text
// loads. Other exception types reach the test uncaught.
std::string ErrorOf(const std::string& yaml) {
    try {
        (void)cg::TixConfigDocument::LoadFromString(yaml, "test.yaml");
    } catch (const cg::TixConfigError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Each key comes from its own builder, so the merges must join them under a single "cfg" instance,
// with slash-joined paths.
TEST(ConfigDocument, BuilderRegistrationsMergeIntoOneTree) {
    std::optional<cg::TixConfigDocument> store;
    Register<std::string>(store, {"cfg", "modname"}, "trackest");
    Register<int>(store, {"cfg", "estimate", "period_ms"}, 1000);
    Register<double>(store, {"cfg", "estimate", "pos_err_threshold"}, 5e-05);
    Register<bool>(store, {"cfg", "wuk_health_enabled"}, false);
    // An empty last part is kept as a key named "" under cfg/trailing.
    Register<std::string>(store, {"cfg", "trailing", ""}, "empty name");

    const auto& cfg = store->Instances()["cfg"];
    EXPECT_EQ(cfg.GetPath(), "cfg");
    EXPECT_EQ(cfg["modname"].GetValue<std::string>(), "trackest");
    EXPECT_EQ(cfg["estimate"]["period_ms"].GetValue<int>(), 1000);
    EXPECT_EQ(cfg["estimate"]["period_ms"].GetPath(), "cfg/estimate/period_ms");
    EXPECT_EQ(cfg["estimate"]["pos_err_threshold"].GetValue<double>(), 5e-05);
    // A bool leaf reads back as the text "false".
    EXPECT_EQ(cfg["wuk_health_enabled"].GetValue<std::string>(), "false");
    EXPECT_EQ(cfg["trailing"][""].GetValue<std::string>(), "empty name");
    EXPECT_FALSE(store->Check().HasErrors());
    EXPECT_FALSE(store->Check().HasWarnings());
    // Five registrations still leave exactly one top-level instance.
    EXPECT_EQ(store->Instances().GetNames(), std::vector<std::string>{"cfg"});
}

TEST(ConfigDocument, ReRegistrationWithAnotherTypeWarnsForGood) {
    std::optional<cg::TixConfigDocument> store;
    // Re-registering with the same type replaces the value, 1 becoming 2, and raises no issue.
    Register<int>(store, {"cfg", "n"}, 1);
    Register<int>(store, {"cfg", "n"}, 2);
    EXPECT_TRUE(store->Check().empty());
    EXPECT_EQ(store->Instances()["cfg"]["n"].GetValue<int>(), 2);
    // A different type also replaces the value, but records a warning that names the new type and
    // the old one.
    Register<std::string>(store, {"cfg", "n"}, "x");
    const auto issues = store->Check();
    EXPECT_TRUE(issues.HasWarnings());
    EXPECT_FALSE(issues.HasErrors());
    EXPECT_EQ(Messages(issues), std::vector<std::string>{"Node cfg/n re-registered with type STRING, was INT32"});
    // The key stays, and the warning is reported by every later check.
    Register<int>(store, {"cfg", "m"}, 3);
    EXPECT_TRUE(store->Check().HasWarnings());
    EXPECT_EQ(store->Instances()["cfg"]["n"].GetValue<std::string>(), "x");
}

TEST(ConfigDocument, FileValuesKeepTheRegisteredTypeAndAreChecked) {
    std::optional<cg::TixConfigDocument> store;
    Register<int>(store, {"cfg", "period"}, 1000);
    Register<std::string>(store, {"cfg", "name"}, "a");
    // File values merged over registered keys take effect: period becomes 250 and name becomes
    // "b". The unregistered "extra" sequence is accepted, and its elements get indexed paths.
    store->Merge(cg::TixConfigDocument::LoadFromString("cfg:\n  period: 250\n  name: b\n  extra: [1, 2]\n"));
    EXPECT_TRUE(store->Check().empty());
    EXPECT_EQ(store->Instances()["cfg"]["period"].GetValue<int>(), 250);
    EXPECT_EQ(store->Instances()["cfg"]["extra"][1].GetPath(), "cfg/extra[1]");

    // A tagged integer over a registered int is the same type.
    store->Merge(cg::TixConfigDocument::LoadFromString("cfg:\n  period: !!int 300\n"));
    EXPECT_TRUE(store->Check().empty());
    // The registered INT32 stays, although a bare !!int tag gives INT64 (see YamlTagsGiveTypes).
    EXPECT_EQ(store->Instances()["cfg"]["period"].GetDataType().GetBasicDataType(), kor::common::BASIC_TYPE_INT32);

    // The text "fast" is still merged in. The mismatch only shows up as an error when Check runs.
    store->Merge(cg::TixConfigDocument::LoadFromString("cfg:\n  period: fast\n"));
    const auto issues = store->Check();
    EXPECT_TRUE(issues.HasErrors());
    EXPECT_EQ(Messages(issues), std::vector<std::string>{
                                    "Value of node cfg/period does not fit its type INT32: \"fast\" is not a valid int"});
}

TEST(ConfigDocument, MergeReplacesSequencesAndWarnsOnKindChange) {
    // Sequences are replaced whole, not merged element by element: [1, 2, 3] under [9] leaves one
    // element.
    auto base = cg::TixConfigDocument::LoadFromString("cfg:\n  list: [1, 2, 3]\n  sub: {a: 1}\n");
    base.Merge(cg::TixConfigDocument::LoadFromString("cfg:\n  list: [9]\n  sub: 5\nother:\n  x: 1\n"));
    EXPECT_EQ(base.Instances()["cfg"]["list"].GetSize(), 1u);
    // A map replaced by the scalar 5 takes the new value, and Check then warns about the kind
    // change.
    EXPECT_EQ(base.Instances()["cfg"]["sub"].GetValue<int>(), 5);
    // An instance present only in the merged-in document is added at the top level.
    EXPECT_EQ(base.Instances()["other"]["x"].GetPath(), "other/x");
    EXPECT_EQ(Messages(base.Check()), std::vector<std::string>{"Node cfg/sub changes kind from MAP to SCALAR"});
}

TEST(ConfigDocument, UnknownInstanceIsNotFound) {
    // A default document has no instances. Indexing an unknown instance throws instead of adding
    // it.
    const cg::TixConfigDocument document;
    try {
        (void)document.Instances()["cfg"];
        FAIL() << "no exception";
    } catch (const cg::TixConfigNotFoundError& e) {
        EXPECT_STREQ(e.what(), "Instance cfg not defined");
    }
}

TEST(ConfigDocument, YamlTagsGiveTypes) {
    const auto document = cg::TixConfigDocument::LoadFromString(
        "cfg:\n"
        "  blob: !!binary aGVsbG8=\n"
        "  n: !!int 12\n"
        "  plain: 12\n"
        "  nothing:\n");
    // The tags decide the data type. A !!binary value reads back as the text the test compares,
    // !!int gives INT64, an untagged scalar stays UNDEFINED, and an empty value reads as "".
    const auto& cfg = document.Instances()["cfg"];
    EXPECT_EQ(cfg["blob"].GetDataType().GetBasicDataType(), 36);
    EXPECT_EQ(cfg["blob"].GetValue<std::string>(), "hello");
    EXPECT_EQ(cfg["n"].GetDataType().GetBasicDataType(), kor::common::BASIC_TYPE_INT64);
    EXPECT_EQ(cfg["plain"].GetDataType().GetBasicDataType(), kor::common::BASIC_TYPE_UNDEFINED);
    EXPECT_EQ(cfg["nothing"].GetValue<std::string>(), "");
}

TEST(ConfigDocument, BadDocumentsAreClearErrors) {
    // An unclosed flow sequence is a parse error.
    EXPECT_NE(ErrorOf("cfg: [1, 2").find("is not valid YAML"), std::string::npos);
    // The message carries the name passed to LoadFromString, then line:column counted from 1.
    EXPECT_EQ(ErrorOf("- a\n- b\n"), "Configuration document test.yaml:1:1: the top level is not a map of instances");
    EXPECT_NE(ErrorOf("cfg:\n  blob: !!binary 'a!'\n").find("binary node cfg/blob: Invalid Base64 data"),
              std::string::npos);
    // A mapping key that is itself a sequence is refused.
    EXPECT_NE(ErrorOf("cfg:\n  ? [a]\n  : 1\n").find("is not a scalar"), std::string::npos);
    // One hundred nested brackets go past the 64-level limit.
    std::string deep = "cfg: ";
    for (int i = 0; i < 100; ++i) deep += "[";
    for (int i = 0; i < 100; ++i) deep += "]";
    EXPECT_NE(ErrorOf(deep).find("nesting deeper than 64 levels"), std::string::npos);
    // Aliases that would expand into millions of nodes.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    // The letters b to h add seven levels, each a list of ten aliases to the previous one. So h
    // alone expands to 10^8 x's, far past the 100000-node limit.
    for (char c = 'b'; c <= 'h'; ++c) {
        const char prev = static_cast<char>(c - 1);
        bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" +
                prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
    }
    EXPECT_NE(ErrorOf(bomb).find("more than 100000 nodes"), std::string::npos);
    // Empty text is no error and yields a document with no instances.
    EXPECT_EQ(ErrorOf(""), "");
    EXPECT_EQ(cg::TixConfigDocument::LoadFromString("").Instances().size(), 0u);
}

TEST(ConfigDocument, FilesAndYamlOutput) {
    EXPECT_THROW(cg::TixConfigDocument::LoadFromFile("/nonexistent/qe-config.yaml"), cg::TixConfigError);
    const std::string path = ::testing::TempDir() + "qe-config-document-test.yaml";
    {
        // The inner scope closes the stream, so the text is flushed before LoadFromFile reads it.
        std::ofstream out(path);
        out << "cfg:\n  modname: x\n  blob: !!binary aGk=\n  list: [1, 'two']\n";
    }
    const auto document = cg::TixConfigDocument::LoadFromFile(path);
    // The file is removed right after loading; the document already holds its content.
    std::remove(path.c_str());
    // Line numbers count from 1, and modname sits on the file's second line.
    EXPECT_EQ(document.Instances()["cfg"]["modname"].GetImpl().line, 2);
    // Reading back the ToYaml output must keep the binary content and keep the quoted 'two' as
    // text.
    const auto again = cg::TixConfigDocument::LoadFromString(document.ToYaml());
    EXPECT_EQ(again.Instances()["cfg"]["blob"].GetValue<std::string>(), "hi");
    EXPECT_EQ(again.Instances()["cfg"]["list"][1].GetValue<std::string>(), "two");
}

TEST(ConfigDocument, YamlOutputReadsBackAwkwardTexts) {
    // Texts the emitter would otherwise write in forms that read back
    // differently or not at all.
    const std::vector<std::string> texts = {
        "fc:\r", "a: b", std::string(300, 'k') + "\x16", "\xfe\xff bom", "caf\xc3\xa9", "- dash", "#hash", "",
    };
    std::optional<cg::TixConfigDocument> store;
    // Each awkward text is used both as a value (key vN) and as a key, so the emitter's quoting is
    // tested on both sides.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        Register<std::string>(store, {"cfg", "v" + std::to_string(i)}, texts[i]);
        Register<std::string>(store, {"cfg", texts[i]}, "key " + std::to_string(i));
    }
    const auto again = cg::TixConfigDocument::LoadFromString(store->ToYaml());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& cfg = again.Instances()["cfg"];
        // Only the text holding byte 0xfe is exempt from exact comparison.
        if (texts[i].find('\xfe') == std::string::npos) {
            EXPECT_EQ(cfg["v" + std::to_string(i)].GetValue<std::string>(), texts[i]) << i;
            EXPECT_EQ(cfg[texts[i]].GetValue<std::string>(), "key " + std::to_string(i)) << i;
        } else {
            // Bytes that are not UTF-8 cannot be kept; the document still reads.
            EXPECT_TRUE(cfg.HasMember("v" + std::to_string(i)));
        }
    }
}

TEST(ConfigDocument, CopiesAreDeep) {
    auto original = cg::TixConfigDocument::LoadFromString("cfg:\n  a: 1\n");
    // Changing the copy must leave the original at 1.
    cg::TixConfigDocument copy = original;
    copy.Instances()["cfg"]["a"].SetValue<int>(2);
    EXPECT_EQ(original.Instances()["cfg"]["a"].GetValue<int>(), 1);
}

TEST(ConfigDocument, BuilderRefusesToDescendIntoALeaf) {
    cg::TixConfigMapBuilder builder;
    auto reference = builder["cfg"];
    reference = reference["leaf"];
    // Once a scalar is assigned, indexing below it throws a type error.
    reference = Node(cg::TixConfigNodeKind::SCALAR);
    EXPECT_THROW((void)reference["below"], cg::TixConfigTypeError);
}
