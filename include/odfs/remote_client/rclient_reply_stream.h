// The reply data of one command not yet consumed by a complete part: bytes
// are appended at the end as the transfer delivers them, read from a read
// position and dropped from the front. Dropping moves an offset; the storage
// is compacted only when the dropped front outweighs the rest, so a large
// reply costs no copy per part.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_REPLY_STREAM_H
#define ODFS_REMOTE_CLIENT_RCLIENT_REPLY_STREAM_H

#include <cstddef>
#include <string>

class RClient_Reply_Stream {
public:
    void append(const char *data, size_t length);
    // Bytes not yet dropped.
    size_t size() const { return m_data.size() - m_front; }
    bool empty() const { return size() == 0; }
    // Read position, counted from the front.
    size_t read_location() const { return m_read; }
    size_t remaining() const { return size() - m_read; }
    // The next byte at the read position (advancing it), or -1 at the end.
    int get();
    // The unread bytes, contiguous.
    const char *read_pointer() const { return m_data.data() + m_front + m_read; }
    void skip(size_t n);
    // Drops n bytes from the front when that many are held; in every case the
    // read position goes back to the front.
    void consume(size_t n);
    void rewind() { m_read = 0; }
    void clear();

private:
    std::string m_data;
    size_t m_front = 0;
    size_t m_read = 0;
};

#endif
