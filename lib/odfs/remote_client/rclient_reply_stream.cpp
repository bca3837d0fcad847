// Reply buffer of a command: append at the end, read and drop at the front.
#include "odfs/remote_client/rclient_reply_stream.h"

// Below this many dropped bytes the front is left in place: moving it would
// cost more than the memory it frees.
static const size_t compact_threshold = 65536;

void RClient_Reply_Stream::append(const char *data, size_t length)
{
    if (m_front > 0 && (m_front >= compact_threshold || m_front == m_data.size())) {
        m_data.erase(0, m_front);
        m_front = 0;
    }
    m_data.append(data, length);
}

int RClient_Reply_Stream::get()
{
    if (m_read >= size())
        return -1;
    return static_cast<unsigned char>(m_data[m_front + m_read++]);
}

void RClient_Reply_Stream::skip(size_t n)
{
    m_read = n > remaining() ? size() : m_read + n;
}

void RClient_Reply_Stream::consume(size_t n)
{
    if (n != 0 && n <= size()) {
        m_front += n;
        if (m_front == m_data.size()) {
            m_data.clear();
            m_front = 0;
        } else if (m_front >= compact_threshold && m_front > m_data.size() / 2) {
            m_data.erase(0, m_front);
            m_front = 0;
        }
    }
    m_read = 0;
}

void RClient_Reply_Stream::clear()
{
    m_data.clear();
    m_front = 0;
    m_read = 0;
}
