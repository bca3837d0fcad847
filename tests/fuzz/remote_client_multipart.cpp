// Fuzz target of the multipart reply reader. The first byte picks a block
// size, the second a split point; the rest is the reply. The reply is read as
// a command reads it while the transfer runs (append a block, re-read from
// the front, stop at a part not yet whole, a failure sticks), once whole,
// once in blocks and once split in two: the parts delivered and the failure
// must be the same every time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "odfs/remote_client/rclient_multi_part_mixed_doc.h"
#include "odfs/remote_client/rclient_parse_exception.h"

namespace {

struct Reader {
    RClient_Reply_Stream stream;
    RClient_Multi_Part_Mixed_Doc doc{&stream};
    std::vector<std::string> events;
    int failure = 0;

    void feed(const uint8_t *data, size_t size)
    {
        if (failure)
            return;
        stream.append(reinterpret_cast<const char *>(data), size);
        stream.rewind();
        try {
            while (doc.next_part(true)) {
                if (!doc.part_body_complete()) {
                    doc.consume_response(0);
                    return;
                }
                std::string event = doc.get_header_value("Content-ID") + "|";
                if (doc.get_header_value("Content-ID") == "Status") {
                    RClient_Status status;
                    int rc = doc.unmarshal_result(status);
                    event += std::to_string(rc) + "|" + std::to_string(status.get_code()) + "|" +
                             status.get_message();
                } else {
                    event.append(stream.read_pointer(), static_cast<size_t>(doc.content_length()));
                    doc.copy_part_body(doc.content_length(), nullptr);
                }
                doc.skip_part_body();
                events.push_back(event);
            }
            if (doc.end_of_document() && (events.empty() || events.back() != "end"))
                events.push_back("end");
        } catch (const RClient_Premature_EOF_Exception &) {
        } catch (const RClient_Parse_Exception &e) {
            failure = e.get_code();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t block = data[0] % 64 + 1;
    size_t split_byte = data[1];
    data += 2;
    size -= 2;

    Reader whole;
    whole.feed(data, size);

    Reader blocks;
    for (size_t at = 0; at < size; at += block)
        blocks.feed(data + at, at + block <= size ? block : size - at);

    Reader halves;
    size_t split = size * split_byte / 256;
    halves.feed(data, split);
    halves.feed(data + split, size - split);

    if (blocks.events != whole.events || blocks.failure != whole.failure ||
        halves.events != whole.events || halves.failure != whole.failure)
        std::abort();
    return 0;
}
