// Fuzz target for the request decoder of the "yrk.rr" server: any frame must
// decode or raise DecodeError; what decodes must survive a round trip and
// the typed accessors a service uses.
#include <kor/vux/rr/Codec.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

// A namespace of its own: the decoder's names taken here stay in it when this
// file is compiled in one batch with others.
namespace rr_request_fuzz {
namespace {

using namespace kor::vux::rr;

// A valid request to mutate, so inputs also reach the decoder past the
// envelope (arguments, records, names).
const std::string& templateFrame() {
    static const std::string frame = wire::encodeRequest(wire::Request{
        7, "TrackCmds", "Preset",
        Arguments{Record{{"ra", 0.5}, {"dec", -1.55}, {"epoch", std::string("J2000")}, {"n", std::int64_t{3}}, {"on", true}},
                  1.5, std::int64_t{-4}, false, std::string("text"), Encoded{"qeif::XY", std::string("\x01\x02", 2)}}});
    return frame;
}

void exercise(const wire::Request& r) {
    const Arguments& a = r.arguments;
    for (std::size_t i = 0; i <= a.size(); ++i) {
        try { (void)a.number(i); } catch (const ArgumentError&) {}
        try { (void)a.flag(i); } catch (const ArgumentError&) {}
        try { (void)a.text(i); } catch (const ArgumentError&) {}
        try {
            const Record& rec = a.record(i);
            for (const char* f : {"ra", "dec", "epoch"}) {
                try { (void)rec.number(f, "argument"); } catch (const ArgumentError&) {}
                try { (void)rec.textOr(f, "J2000", "argument"); } catch (const ArgumentError&) {}
            }
        } catch (const ArgumentError&) {
        }
    }
    // What decodes encodes back to something that decodes to the same request.
    const std::string again = wire::encodeRequest(r);
    const wire::Request back = wire::decodeRequest(again.data(), again.size());
    if (back.id != r.id || back.service != r.service || back.operation != r.operation || !(back.arguments == r.arguments)) {
        // NaN numbers compare unequal to themselves: not a fault.
        bool nan = false;
        for (const Value& v : r.arguments.values()) {
            if (const double* d = std::get_if<double>(&v); d && *d != *d) nan = true;
            if (const Record* rec = std::get_if<Record>(&v)) {
                for (const auto& f : rec->fields()) {
                    if (const double* d = std::get_if<double>(&f.second); d && *d != *d) nan = true;
                }
            }
        }
        if (!nan) std::abort();
    }
}

void decodeOne(const std::string& frame) {
    try {
        exercise(wire::decodeRequest(frame.data(), frame.size()));
    } catch (const wire::DecodeError&) {
    }
}

} // namespace
} // namespace rr_request_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: // the raw frame
        rr_request_fuzz::decodeOne(input);
        break;
    case 1: { // the template with input bytes xored in at an offset
        std::string frame = rr_request_fuzz::templateFrame();
        if (!frame.empty()) {
            const std::size_t offset = input.empty() ? 0 : static_cast<std::uint8_t>(input[0]) % frame.size();
            for (std::size_t i = 1; i < input.size() && offset + i - 1 < frame.size(); ++i) frame[offset + i - 1] ^= input[i];
        }
        rr_request_fuzz::decodeOne(frame);
        break;
    }
    default: { // the template cut, with input appended
        std::string frame = rr_request_fuzz::templateFrame();
        const std::size_t cut = input.empty() ? 0 : static_cast<std::uint8_t>(input[0]) % (frame.size() + 1);
        frame.resize(cut);
        frame += input;
        rr_request_fuzz::decodeOne(frame);
        break;
    }
    }
    return 0;
}
