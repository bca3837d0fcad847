// Request parser: a hardened SAX2 reader feeding QvSaxHandler.
#include "odfs/xml/qv_xml_parser.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/StdInInputSource.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "odfs/xml/qv_xml_msg.h"
#include "qv_sax_handler.h"
#include "qv_xml_hardening.h"
#include "qv_xml_text.h"

XERCES_CPP_NAMESPACE_USE

namespace {

// Where a byte of a request text stands: between markup (in content, or
// around the root element), or inside a tag, comment, processing
// instruction, CDATA section or declaration. Moved forward over the text as
// far as it is asked (over a markup opening whole), each byte once.
class MarkupScanner {
public:
    explicit MarkupScanner(const std::string &text) : text_(text)
    {
        // A byte-order mark is no text.
        if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0)
            pos_ = ws_from_ = markup_end_ = 3;
    }

    // Whether the byte before end lies in whitespace between markup: in
    // content or around the root, with only whitespace since the last
    // markup or the start.
    bool in_whitespace_between_markup(size_t end)
    {
        scan_to(std::min(end, text_.size()));
        return state_ == CONTENT && ws_from_ <= markup_end_;
    }
    // Whether the bytes from `from` to end are all whitespace around the
    // root element (before it or after it, between the declaration,
    // comments and processing instructions).
    bool around_root_from(size_t from, size_t end)
    {
        return in_whitespace_between_markup(end) && depth_ == 0 && markup_end_ <= from;
    }

private:
    enum State { CONTENT, TAG, QUOTED, COMMENT, PI, CDATA, DECL };

    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    bool at(size_t i, const char *word) const { return text_.compare(i, std::strlen(word), word) == 0; }

    // Past the first occurrence of the closing word at or after pos_ (when
    // it lies before end): pos_ after it and true; else pos_ at the last
    // place where it could still begin, and false.
    bool skip_past(const char *word, size_t end)
    {
        const size_t n = std::strlen(word);
        size_t hit = text_.find(word, pos_);
        if (hit != std::string::npos && hit + n <= end) {
            pos_ = hit + n;
            return true;
        }
        pos_ = end > pos_ + n ? end - n + 1 : pos_;
        return false;
    }

    void end_markup()
    {
        state_ = CONTENT;
        markup_end_ = ws_from_ = pos_;
    }

    // A tag's '>': an end tag closes an element, an empty-element tag
    // neither opens nor closes one, a start tag opens one.
    void end_tag()
    {
        if (end_tag_)
            depth_ -= depth_ > 0;
        else if (!slash_)
            ++depth_;
        end_markup();
    }

    void scan_to(size_t end)
    {
        while (pos_ < end) {
            switch (state_) {
            case CONTENT: {
                const char *b = text_.data();
                const void *lt = std::memchr(b + pos_, '<', end - pos_);
                const size_t stop = lt ? static_cast<size_t>(static_cast<const char *>(lt) - b) : end;
                // Text: the whitespace run begins after its last byte.
                for (size_t i = stop; i > pos_; --i) {
                    if (!is_space(b[i - 1])) {
                        ws_from_ = i;
                        break;
                    }
                }
                pos_ = stop;
                if (!lt)
                    break;
                // The whole text is at hand: a markup start is told from its
                // opening even where that runs past end, so that no byte of
                // it is ever taken for whitespace. pos_ may pass end.
                if (at(pos_, "<!--")) {
                    state_ = COMMENT;
                    pos_ += 4;
                } else if (at(pos_, "<![CDATA[")) {
                    state_ = CDATA;
                    pos_ += 9;
                } else if (at(pos_, "<!")) {
                    state_ = DECL;
                    brackets_ = 0;
                    pos_ += 2;
                } else if (at(pos_, "<?")) {
                    state_ = PI;
                    pos_ += 2;
                } else {
                    state_ = TAG;
                    end_tag_ = at(pos_, "</");
                    slash_ = false;
                    ++pos_;
                }
                break;
            }
            case TAG: {
                const char c = text_[pos_++];
                if (c == '"' || c == '\'') {
                    quote_ = c;
                    state_ = QUOTED;
                    slash_ = false;
                } else if (c == '>') {
                    end_tag();
                } else {
                    slash_ = c == '/';
                }
                break;
            }
            case QUOTED: {
                size_t q = text_.find(quote_, pos_);
                if (q == std::string::npos || q >= end) {
                    pos_ = end;
                } else {
                    pos_ = q + 1;
                    state_ = TAG;
                }
                break;
            }
            case DECL: {
                // A document type declaration with its internal subset;
                // refused later anyway, held whole until then.
                const char c = text_[pos_++];
                if (c == '[')
                    ++brackets_;
                else if (c == ']' && brackets_ > 0)
                    --brackets_;
                else if (c == '>' && brackets_ == 0)
                    end_markup();
                break;
            }
            case COMMENT:
            case PI:
            case CDATA:
                if (!skip_past(state_ == COMMENT ? "-->" : state_ == PI ? "?>" : "]]>", end))
                    return;
                end_markup();
                break;
            }
        }
    }

    const std::string &text_;
    size_t pos_ = 0;        // scanned up to here
    State state_ = CONTENT;
    char quote_ = 0;        // the quotation mark of a QUOTED value
    bool end_tag_ = false;  // the TAG is an end tag
    bool slash_ = false;    // the TAG's last byte outside values was '/'
    int brackets_ = 0;      // brackets open in a DECL
    size_t depth_ = 0;      // elements open
    size_t markup_end_ = 0; // just after the last markup, or the start
    size_t ws_from_ = 0;    // where the whitespace that ends the content scanned begins
};

// A request text in memory, read as the reader asks for it. The reader holds
// whatever it reads until it can report it (a start tag with its
// attributes, a comment, a name, a run of whitespace around the root):
// past kMaxBytesWithoutEvent without an event, the text ends for the
// reader, which then fails the parse, and the parser raises the limit.
// Whitespace between markup is the exception: inside the root the reader
// reports it in pieces as the enclosing element's text; around the root it
// means nothing, and the rest of a long run is never handed to the reader.
class GuardedMemStream : public BinInputStream {
public:
    GuardedMemStream(const std::string &text, QvXmlProgress *progress, bool *tripped)
        : text_(text), progress_(progress), tripped_(tripped), markup_(text)
    {
    }
    XMLFilePos curPos() const override { return progress_->read; }
    XMLSize_t readBytes(XMLByte *const to_fill, const XMLSize_t max_to_read) override
    {
        size_t &read = progress_->read;
        if (read - progress_->at_event > QvXmlParser::kMaxBytesWithoutEvent) {
            // The reader converts bytes ahead of where it scans: where it
            // stands is told by a byte it has surely passed.
            const size_t passed = read > kReadAhead ? read - kReadAhead : 0;
            if (!markup_.in_whitespace_between_markup(passed)) {
                *tripped_ = true;
                return 0;
            }
            if (markup_.around_root_from(passed, read)) {
                size_t next = text_.find_first_not_of(kSpace, read);
                if (next == std::string::npos)
                    next = text_.size();
                if (next > read)
                    progress_->skipped.emplace_back(read, next - read);
                read = next;
            }
            progress_->at_event = read;
        }
        size_t n = std::min<size_t>(max_to_read, text_.size() - read);
        std::memcpy(to_fill, text_.data() + read, n);
        read += n;
        return n;
    }
    const XMLCh *getContentType() const override { return nullptr; }

private:
    static constexpr const char *kSpace = " \t\r\n";
    // More than the reader keeps read but not yet scanned: its byte buffer
    // (48 KiB) and its character buffer (16 Ki characters).
    static constexpr size_t kReadAhead = 128 << 10;
    const std::string &text_;
    QvXmlProgress *progress_;
    bool *tripped_;
    MarkupScanner markup_;
};

// The reader's own error at the place in the whole text where it stopped:
// its locator counts lines and columns in what it was handed, which lacks
// the skipped runs of whitespace. The text is walked counting as the reader
// does (a line break is "\n", "\r\n" or a lone "\r"; a column is a 16-bit
// unit, so a character beyond U+FFFF, four bytes in UTF-8, takes two), both
// in what the reader saw and in the whole text, up to the reader's place;
// past the last character it saw on its line, the columns beyond it are
// added. A place just past everything the reader saw is the whole text's
// end: the runs skipped after it are part of what the reader took in.
SAXParseException in_whole_text(const SAXParseException &e, const std::string &text,
                                const std::vector<std::pair<size_t, size_t>> &skipped)
{
    // Whether the reader was handed byte i; asked in the order of the text.
    size_t run = 0; // the first run not wholly before the last byte asked
    const auto seen = [&](size_t i) {
        while (run < skipped.size() && i >= skipped[run].first + skipped[run].second)
            ++run;
        return run == skipped.size() || i < skipped[run].first;
    };
    struct Place {
        XMLFileLoc line = 1, col = 1;
        void pass(bool breaks, XMLFileLoc width)
        {
            if (breaks) {
                ++line;
                col = 1;
            } else {
                col += width;
            }
        }
    } reader, whole, found;
    found.line = 0;
    const XMLFileLoc line = e.getLineNumber(), col = e.getColumnNumber();
    for (size_t i = 0; i < text.size(); ++i) {
        const bool by_reader = seen(i);
        if (by_reader && (reader.line > line || (reader.line == line && reader.col >= col)))
            break;
        if (by_reader && reader.line == line) {
            found.line = whole.line;
            found.col = whole.col + (col - reader.col);
        }
        const char c = text[i];
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80)
            continue; // inside a character
        // A '\r' before a '\n' is one break with it, counted at the '\n';
        // the reader, not handed that '\n', counts the '\r' alone.
        const bool cr_lf = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
        const bool breaks = c == '\n' || c == '\r';
        const XMLFileLoc width = (static_cast<unsigned char>(c) & 0xF8) == 0xF0 ? 2 : 1;
        if (!cr_lf)
            whole.pass(breaks, width);
        if (by_reader && !(cr_lf && seen(i + 1)))
            reader.pass(breaks, width);
    }
    if (reader.line == line && reader.col == col)
        found = whole;
    if (found.line == 0)
        return e;
    return SAXParseException(e.getMessage(), e.getPublicId(), e.getSystemId(), found.line, found.col);
}

class GuardedMemSource : public InputSource {
public:
    GuardedMemSource(const std::string &text, QvXmlProgress *progress, bool *tripped)
        : InputSource(u"fakeId"), text_(text), progress_(progress), tripped_(tripped)
    {
    }
    BinInputStream *makeStream() const override { return new GuardedMemStream(text_, progress_, tripped_); }

private:
    const std::string &text_;
    QvXmlProgress *progress_;
    bool *tripped_;
};

} // namespace

QvXmlParser::QvXmlParser()
{
    std::unique_ptr<QvSaxHandler> handler(new QvSaxHandler());
    qv_xml_initialize();
    reader_ = XMLReaderFactory::createXMLReader();
    handler_ = handler.release();
    reader_->setFeature(XMLUni::fgSAX2CoreValidation, false);
    reader_->setFeature(XMLUni::fgSAX2CoreNameSpaces, false);
    reader_->setFeature(XMLUni::fgXercesSchema, false);
    reader_->setFeature(XMLUni::fgXercesSchemaFullChecking, false);
    reader_->setFeature(XMLUni::fgSAX2CoreNameSpacePrefixes, false);
    reader_->setEntityResolver(&QvXmlNoExternalEntities::instance());
    reader_->setDTDHandler(&QvXmlNoDTDs::instance());
    reader_->setContentHandler(handler_);
    reader_->setErrorHandler(handler_);
    reader_->setLexicalHandler(handler_);
    // Long text comes in pieces of this many characters, each an event, so
    // the reader never holds much of it.
    reader_->setInputBufferSize(64 * 1024);
}

QvXmlParser::~QvXmlParser()
{
    delete handler_;
    delete reader_;
}

std::unique_ptr<QvXmlDoc> QvXmlParser::parse(const InputSource &source)
{
    reader_->parse(source);
    if (reader_->getErrorCount() != 0 || handler_->state() != QvSaxHandler::STATE_AFTER) {
        if (IMSG_TRACING("qv_xml", 5))
            imsg_print_shared(IMSG_KIND_TRACE, "qv_xml", "%s\n", -1,
                              reader_->getErrorCount() != 0 ? "XML parser: non-zero error count"
                                                            : "Unexpected XML parser state");
    }
    return handler_->take_document();
}

std::string QvXmlParser::describe(const SAXParseException &e)
{
    return QvSaxHandler::format_exception(e);
}

std::unique_ptr<QvXmlDoc> QvXmlParser::parse_string(const std::string &text)
{
    QvXmlProgress progress;
    bool tripped = false;
    GuardedMemSource source(text, &progress, &tripped);
    handler_->set_progress(&progress);
    struct Unset {
        QvSaxHandler *handler;
        ~Unset() { handler->set_progress(nullptr); }
    } unset{handler_};
    std::unique_ptr<QvXmlDoc> doc;
    try {
        doc = parse(source);
    } catch (const SAXParseException &e) {
        if (!tripped) {
            // The reader's own errors (the wrapper's subclasses carry no
            // place a reply shows).
            if (typeid(e) == typeid(SAXParseException) && !progress.skipped.empty())
                throw in_whole_text(e, text, progress.skipped);
            throw;
        }
    }
    if (tripped)
        qv_xml_raise_limit("it holds more than " + std::to_string(kMaxBytesWithoutEvent) +
                           " bytes in one tag, name, attribute value or comment");
    return doc;
}

std::unique_ptr<QvXmlDoc> QvXmlParser::parse_file(const std::string &path)
{
    qv_xml_u16string p;
    if (!qv_xml_utf8_to_xmlch(path.data(), path.size(), p)) {
        std::string m = qv_xml_format_message(_qv_xml_xml_msg_table_adr(),
                                              QV_XML_ROW_UNSUPPORTED_CHARS, "");
        qv_xml_u16string mw;
        qv_xml_utf8_to_xmlch(m.data(), m.size(), mw);
        throw QvXmlEncodingException(mw.c_str());
    }
    LocalFileInputSource source(p.c_str());
    return parse(source);
}

std::unique_ptr<QvXmlDoc> QvXmlParser::parse_stdin()
{
    StdInInputSource source;
    return parse(source);
}
