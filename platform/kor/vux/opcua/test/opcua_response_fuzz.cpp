// Fuzz target for the OPC UA response decoders: any bytes must decode or
// raise DecodeError, never read outside the buffer or allocate beyond the caps.
#include "Codec.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The decoders' names are taken in the functions only: this file may be
// compiled in one batch with others.
namespace {

void service(std::string_view message) {
    using namespace kor::vux::opcua::wire;
    ServiceResponse r = decodeServiceResponse(message);
    if (r.typeId == ids::kCreateSessionResponse) {
        (void)decodeCreateSessionResponse(r.rest, r.header);
    } else {
        (void)decodeReadResponse(r.rest, r.header);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kor::vux::opcua::wire;
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 7) {
        case 0: {
            const Header h = decodeHeader(input.data(), input.size(), kReceiveBufferSize);
            const std::string_view body = input.substr(std::min<std::size_t>(kHeaderSize, input.size()));
            if (h.type == "ACK") (void)decodeAcknowledge(body);
            else if (h.type == "ERR") (void)decodeError(body);
            else if (h.type == "OPN") (void)decodeOpenResponse(body);
            else (void)decodeMessageChunk(body);
            break;
        }
        case 1: {
            // Chunks of the input split at every 0xFF byte; the byte after it is the chunk letter.
            ChunkAssembler assembler(4096, 8);
            std::size_t pos = 0;
            while (pos < input.size() && !assembler.done()) {
                const std::size_t end = std::min(input.find('\xFF', pos + 1), input.size());
                assembler.add(input[pos] % 2 ? 'C' : 'F', input.substr(pos + 1, end > pos ? end - pos - 1 : 0));
                pos = end;
            }
            if (assembler.done()) service(assembler.message());
            break;
        }
        case 2: service(input); break;
        case 3: {
            Reader r(input);
            (void)decodeVariant(r);
            break;
        }
        case 4: {
            Reader r(input);
            (void)decodeDataValue(r);
            break;
        }
        case 5: {
            Reader r(input);
            (void)decodeReadResponse(r, ResponseHeader{});
            break;
        }
        default: {
            Reader r(input);
            (void)decodeCreateSessionResponse(r, ResponseHeader{});
            break;
        }
        }
    } catch (const DecodeError&) {
    }
    return 0;
}
