/*
 * Holds what the agent's request operations share: reading the request, naming the view objects it
 * concerns and building the reply. The free functions at the top forward through one registered
 * table of function pointers and give a neutral or failure result while an entry is absent. An
 * operation owns its parsed document; the parsing steps fill its fields and record a refusal in
 * status_ and status_message_, which common_response later turns into XML. The view steps instead
 * return their status and only append a message, so their caller must store the code. path_ must
 * be set before divide_path derives the full names from it.
 */
#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "ks/fileutl_name.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"

namespace {

const char kClass[] = "TNAgent_AbstractOp";

// Neither copied nor freed here, so a registered table must stay valid for as long as the
// functions below may run. The release store and acquire loads let another thread that sees the
// pointer also see the filled table.
std::atomic<const TNAgent_Op_Factory *> g_factory{nullptr};

// Catalogue rows used here.
enum {
    // Each row fixes the arguments its callers must pass: the parse error takes the request text,
    // the not-found row an element name, the split row a path, and the other two none.
    ROW_PARSE_ERROR = 7,
    ROW_NO_VIEW = 14,
    ROW_DISCONNECTED = 16,
    ROW_NOT_FOUND_IN_REQUEST = 27,
    ROW_CANNOT_SPLIT = 39
};

// The integer value of a version text: leading blanks, a sign and digits
// as atoi reads them ("1.0" is 1, "abc" 0), held to the int range instead
// of wrapping, so that no huge version passes as a small one.
long version_number(const std::string &text)
{
    // strtol itself stops at the limits of long, so "99999999999" reaches the checks below as a
    // large positive number and comes out as INT_MAX where long is wider than int.
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return v;
}

// Size of each of divide_path's split buffers.
const size_t kSplitBuffer = 1024;

// Masks the text of every element named name, where lt and gt are the tag
// delimiters ("<" and ">", or their entities in a quoted request).
void mask_element(std::string &text, const std::string &name, const std::string &lt,
                  const std::string &gt)
{
    // The closing delimiter is left out so that a tag with attributes matches too; the test after
    // each hit then rejects longer names.
    const std::string open = lt + name;
    const std::string close = lt + "/" + name;
    size_t pos = 0;
    while ((pos = text.find(open, pos)) != std::string::npos) {
        size_t after = pos + open.size();
        // "<passwordX" or "<password-hint" is another element.
        if (after < text.size() && text.compare(after, gt.size(), gt) != 0 && text[after] != ' ' &&
            text[after] != '\t' && text[after] != '\r' && text[after] != '\n' &&
            text[after] != '/') {
            pos = after;
            continue;
        }
        // In "<password>abc</password>" the text starts at 10 and stops at 13; "***" replaces
        // those three characters and the search resumes at 13.
        size_t end_tag = text.find(gt, after);
        if (end_tag == std::string::npos)
            return;
        size_t start = end_tag + gt.size();
        // The first test keeps a plain "<password>" out, where the character before the delimiter
        // belongs to the name; in "<password/>" it is the slash.
        if (end_tag > after && text[end_tag - 1] == '/') { // empty element
            pos = start;
            continue;
        }
        // With no closing tag, as when the quoted request was cut short, everything up to the end
        // is masked.
        size_t stop = text.find(close, start);
        if (stop == std::string::npos)
            stop = text.size();
        text.replace(start, stop - start, "***");
        // Steps over the three asterisks just written, so the loop always moves forward.
        pos = start + 3;
    }
}

} // namespace

// ---- the factory --------------------------------------------------------

void tna_set_op_factory(const TNAgent_Op_Factory *factory)
{
    g_factory.store(factory, std::memory_order_release);
}

// Returns null with a nonzero *status on failure. *status is cleared before the factory runs, so
// its value afterwards tells whether the factory reported a cause.
TNAgent_AbstractOp *create_xml_request_handler(const std::string &request,
                                               const std::string &storage, int *status)
{
    const TNAgent_Op_Factory *f = g_factory.load(std::memory_order_acquire);
    if (!f || !f->create) {
        *status = TNA_E_MISSING;
        return nullptr;
    }
    *status = 0;
    TNAgent_AbstractOp *op = f->create(request, storage, status);
    // A null operation without a cause becomes TNA_E_MISSING, so a caller may test either the
    // pointer or the status.
    if (!op && *status == 0)
        *status = TNA_E_MISSING;
    return op;
}

// An empty string means that no reply could be made, as in the reply builders below.
std::string tna_error_response(int status, const std::string &request)
{
    const TNAgent_Op_Factory *f = g_factory.load(std::memory_order_acquire);
    if (!f || !f->error_response)
        return std::string();
    return f->error_response(status, request);
}

int tna_perform_endview(int signal_triggered)
{
    const TNAgent_Op_Factory *f = g_factory.load(std::memory_order_acquire);
    if (!f || !f->perform_endview)
        return TNA_E_MISSING;
    return f->perform_endview(signal_triggered);
}

// Answers false while no factory or no such function is registered, so a request then counts as
// one that leaves the session running.
bool tna_request_will_end_session(const std::string &request)
{
    const TNAgent_Op_Factory *f = g_factory.load(std::memory_order_acquire);
    return f && f->will_end_session && f->will_end_session(request);
}

// Gives 0 when nothing is registered to announce the end; tna_restart_end_wait takes that 0 as no
// announcement and does nothing.
long long tna_announce_end()
{
    const TNAgent_Op_Factory *f = g_factory.load(std::memory_order_acquire);
    return f && f->announce_end ? f->announce_end() : 0;
}

void tna_settle_end(long long token)
{
    // Unlike tna_restart_end_wait, this passes a token of 0 on, so the registered function has to
    // cope with it.
    const TNAgent_Op_Factory *f = g_factory.load(std::memory_order_acquire);
    if (f && f->settle_end)
        f->settle_end(token);
}

void tna_restart_end_wait(long long token)
{
    const TNAgent_Op_Factory *f = g_factory.load(std::memory_order_acquire);
    if (token != 0 && f && f->restart_end_wait)
        f->restart_end_wait(token);
}

void tna_hold_transfers(int hold)
{
    const TNAgent_Op_Factory *f = g_factory.load(std::memory_order_acquire);
    if (f && f->hold_transfers)
        f->hold_transfers(hold);
}

// ---- construction -------------------------------------------------------

TNAgent_AbstractOp::TNAgent_AbstractOp()
{
    // These members must stay plain data: memset would overwrite the inner state of anything with
    // a constructor.
    std::memset(&parent_attrs_, 0, sizeof parent_attrs_);
    std::memset(&obj_attrs_, 0, sizeof obj_attrs_);
    std::memset(&parent_vob_uuid_, 0, sizeof parent_vob_uuid_);
    std::memset(&obj_vob_uuid_, 0, sizeof obj_vob_uuid_);
    std::memset(&replica_uuid_, 0, sizeof replica_uuid_);
}

// Takes ownership of doc, which the destructor deletes. A missing document or root is only traced
// here and leaves op_name_ empty; parse_validate_request is where it becomes a refusal.
TNAgent_AbstractOp::TNAgent_AbstractOp(const std::string &request, QvXmlDoc *doc)
    : TNAgent_AbstractOp()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "TNAgent_AbstractOp");
    // The text serves only the messages that quote it: every refusal that
    // quotes a long request quotes the same few bytes of it, and says so,
    // so that its message stays readable and within a catalogue buffer.
    const size_t kept = TNAgent_Util::utf8_cut(request, quoted_request_bytes);
    // If 200 bytes of a 5000-byte request are kept, the text ends in "[... 4800 more bytes]"; a
    // request that fits is quoted whole without the note.
    request_text_ = request.substr(0, kept);
    if (kept < request.size())
        request_text_ += "[... " + std::to_string(request.size() - kept) + " more bytes]";
    request_doc_ = doc;
    if (!doc)
        ts.trace(1, "No parsed document");
    else if (doc->has_no_root())
        ts.trace(1, "Could not get root element");
    else
        op_name_ = doc->get_root()->get_name();
}

TNAgent_AbstractOp::~TNAgent_AbstractOp()
{
    // Both pointers may be null, which delete accepts. Elements handed out by
    // parse_validate_request belong to the document and must not be used after this. view_ comes
    // from TNAgent_View_Handler and is not deleted here.
    delete ioctl_;
    delete request_doc_;
}

// ---- messages -----------------------------------------------------------

void TNAgent_AbstractOp::append_message(int row, ...)
{
    // The row's format decides how the arguments are read, and the compiler cannot check them:
    // pass c_str(), not a std::string. Text from earlier steps is kept in front of the new
    // message.
    va_list ap;
    va_start(ap, row);
    status_message_ += TNAgent_Util::vformat(_tna_lib_lib_msg_table_adr(), row, ap);
    va_end(ap);
}

void TNAgent_AbstractOp::set_message(int row, ...)
{
    // Replaces whatever earlier steps wrote, so a parse refusal stands alone where append_message
    // would add to it.
    va_list ap;
    va_start(ap, row);
    status_message_ = TNAgent_Util::vformat(_tna_lib_lib_msg_table_adr(), row, ap);
    va_end(ap);
}

std::string TNAgent_AbstractOp::mask_passwords(const std::string &text)
{
    // One test serves both names, since "proxy-password" contains "password". The copy and the
    // four passes are spared when neither can occur.
    if (text.find("password") == std::string::npos)
        return text;
    std::string out = text;
    // Each name needs its own pass because the delimiter is part of the match: "<password" does
    // not find "<proxy-password". The entity forms catch a request quoted inside a status message,
    // where serialising has escaped its tags.
    for (const char *name : {"password", "proxy-password"}) {
        mask_element(out, name, "<", ">");
        mask_element(out, name, "&lt;", "&gt;");
    }
    return out;
}

// ---- replies ------------------------------------------------------------

std::string &TNAgent_AbstractOp::get_error_response(std::string &out, int status,
                                                    const std::string &message)
{
    // Reads no field of an operation, so the root is the fixed name "Unknown" and no tx-id is
    // written.
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "get_error_response");
    out.clear();
    QvXmlDoc doc;
    if (doc.create_document("Unknown") != 0 || doc.set_attribute_int("status-code", status) != 0) {
        ts.trace(1, "Cannot build the error reply");
        return out;
    }
    // Losing the message is only traced: a reply with the bare status code is still returned.
    if (!message.empty() &&
        doc.add_text_element("status-message", TNAgent_Util::repair_utf8(message)) != 0)
        ts.trace(1, "Cannot add the status message");
    if (doc.serialize(out) != 0)
        out.clear();
    // The level is tested first because masking copies the whole reply.
    if (ts.is_tracing(4))
        ts.trace(4, "Returning response [%s]", mask_passwords(out).c_str());
    return out;
}

std::string &TNAgent_AbstractOp::build_response(std::string &out, const std::string &root,
                                                bool with_tx_id, int code,
                                                const std::function<void(QvXmlDoc &)> &extra)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "build_response");
    // Cleared before anything can fail, so an empty out tells the caller that no reply was built.
    out.clear();
    QvXmlDoc doc;
    ts.trace(4, "Calling create_root_elem");
    int st = doc.create_document(root);
    ts.trace(4, "Status from create_root_elem = %d", st);
    if (st != 0)
        return out;
    // The texts come from the request: repaired, so that the reply can be
    // encoded whatever the client sent.
    if (with_tx_id && doc.set_attribute("tx-id", TNAgent_Util::repair_utf8(tx_id_)) != 0)
        ts.trace(1, "Cannot set the transaction id");
    doc.set_attribute_int("status-code", code);
    // Whatever failed on the way, a database that refuses to write says so
    // in the reply: the user can mend that one.
    if (code != 0) {
        // Must run before the status-message element is added below, as it extends status_message_
        // itself. The find tests keep a second call, or a step that already reported the refusal,
        // from repeating the text.
        const std::string refusal = tna_view_db_write_refusal();
        if (!refusal.empty() && status_message_.find(refusal) == std::string::npos)
            status_message_ += refusal;
        // A refusal the damage of the database caused advises its Restore,
        // once, however many steps met the damage.
        if (status_message_.find(kDbDamagedNote) != std::string::npos &&
            status_message_.find(kRestoreAdvice) == std::string::npos)
            status_message_ += kRestoreAdvice;
    }
    if (!status_message_.empty() &&
        doc.add_text_element("status-message", TNAgent_Util::repair_utf8(status_message_)) != 0)
        ts.trace(1, "Cannot add the status message");
    // Runs after the attributes and the message are in place and before serialising, so whatever
    // it adds to the document still reaches out.
    if (extra)
        extra(doc);
    if (doc.serialize(out) != 0) {
        ts.trace(1, "Cannot serialise the reply");
        out.clear();
    }
    if (ts.is_tracing(4))
        ts.trace(4, "Returning response [%s]", mask_passwords(out).c_str());
    return out;
}

std::string &TNAgent_AbstractOp::common_response(std::string &out,
                                                 const std::function<void(QvXmlDoc &)> &extra)
{
    // The reply's root bears the name of the request's root element, and its code is whatever
    // status_ holds at this moment; every failure must be stored there first.
    return build_response(out, op_name_, true, status_, extra);
}

// ---- request parsing ----------------------------------------------------

QvXmlElem *TNAgent_AbstractOp::parse_validate_request(bool need_tx_id)
{
    // Returns the root element, still owned by the document, or null with status_ set. Success
    // does not reset status_, so an earlier failure would persist.
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_validate_request");
    if (!request_doc_) {
        status_ = TNA_E_BAD_REQUEST;
        ts.trace(1, "Did not get request_doc");
        return nullptr;
    }
    QvXmlElem *root = request_doc_->get_root();
    if (!root) {
        status_ = TNA_E_BAD_REQUEST;
        ts.trace(1, "Could not get root element");
        return nullptr;
    }
    std::string version = root->get_attribute("version");
    if (version.empty()) {
        status_ = TNA_E_BAD_REQUEST;
        set_message(ROW_PARSE_ERROR, request_text_.c_str());
        ts.trace(1, "Version not specified");
        return nullptr;
    }
    // Stored before the check, so it also holds the version of a request refused as too new.
    requested_version_ = version;
    // Only the leading integers count: with "1.0" supported, "1.9" passes as 1 against 1, while
    // "2.0" is refused.
    if (version_number(supported_version_) < version_number(version)) {
        status_ = TNA_E_VERSION;
        ts.trace(1, "Version %s not supported", version.c_str());
        set_message(ROW_PARSE_ERROR, request_text_.c_str());
        return nullptr;
    }
    // tx_id_ is left as it was when the caller does not need one.
    if (!need_tx_id)
        return root;
    tx_id_ = root->get_attribute("tx-id");
    if (tx_id_.empty()) {
        status_ = TNA_E_BAD_REQUEST;
        ts.trace(1, "Transaction id not specified");
        set_message(ROW_PARSE_ERROR, request_text_.c_str());
        return nullptr;
    }
    return root;
}

void TNAgent_AbstractOp::parse_path(QvXmlElem *element, std::string &out, bool required)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_path");
    QvXmlElem *child = element ? element->take_child("path") : nullptr;
    std::string text = child ? child->get_text() : std::string();
    // A missing element and an empty one are treated alike. If the path is optional, out keeps its
    // former value and status_ is untouched.
    if (text.empty()) {
        if (required) {
            // Both messages are appended, the missing element's name first and the quoted request
            // after it, so neither wipes out the other.
            append_message(ROW_NOT_FOUND_IN_REQUEST, "path");
            status_ = TNA_E_BAD_REQUEST;
            ts.trace(1, "No pathname");
            append_message(ROW_PARSE_ERROR, request_text_.c_str());
        }
        return;
    }
    TNAgent_Util::to_forward_slashes(text);
    out = text;
}

void TNAgent_AbstractOp::parse_sub_list(QvXmlElem *element, const std::string &list_tag,
                                        const std::string &item_tag, std::vector<std::string> &out,
                                        bool normalise_slashes, bool required)
{
    // required concerns the list element alone: a list that is present but has no items passes
    // either way. Results are added to out without clearing it, and items read before a bad one
    // stay there, so check status_ before using them.
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_sub_list");
    QvXmlElem *list = element ? element->take_child(list_tag) : nullptr;
    if (!list) {
        if (required) {
            status_ = TNA_E_BAD_REQUEST;
            ts.trace(1, "No child list %s", list_tag.c_str());
            set_message(ROW_PARSE_ERROR, request_text_.c_str());
        }
        return;
    }
    for (QvXmlElem *item : list->get_children()) {
        std::string name = item->get_name();
        if (name != item_tag) {
            status_ = TNA_E_BAD_REQUEST;
            ts.trace(1, "Wrong child tag %s (should be %s)", name.c_str(), item_tag.c_str());
            set_message(ROW_PARSE_ERROR, request_text_.c_str());
            return;
        }
        std::string text = item->get_text();
        // An item without text is refused even in an optional list.
        if (text.empty()) {
            status_ = TNA_E_BAD_REQUEST;
            ts.trace(1, "Empty child item");
            set_message(ROW_PARSE_ERROR, request_text_.c_str());
            return;
        }
        if (normalise_slashes)
            TNAgent_Util::to_forward_slashes(text);
        out.push_back(text);
    }
}

void TNAgent_AbstractOp::parse_removed_load_rules(QvXmlElem *element, bool required)
{
    // Load rules are paths, so their slashes are normalised; the two leaf lists below keep the
    // names as sent for check_no_separators to examine.
    parse_sub_list(element, "removed-load-rules", "path", removed_load_rules_, true, required);
}

void TNAgent_AbstractOp::parse_removed_leaves(QvXmlElem *element, bool required)
{
    parse_sub_list(element, "removed-leaves", "leaf", removed_leaves_, false, required);
}

void TNAgent_AbstractOp::parse_new_leaves(QvXmlElem *element, bool required)
{
    parse_sub_list(element, "new-leaves", "leaf", new_leaves_, false, required);
}

void TNAgent_AbstractOp::parse_namespace_items(QvXmlElem *element, bool required,
                                               bool path_is_ops_path, bool rules_required,
                                               bool removed_required, bool new_required)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_namespace_items");
    QvXmlElem *ns = element ? element->take_child("namespace-modified") : nullptr;
    if (!ns) {
        if (required) {
            status_ = TNA_E_BAD_REQUEST;
            ts.trace(1, "No modified XML element %s", "namespace-modified");
            set_message(ROW_PARSE_ERROR, request_text_.c_str());
        }
        return;
    }
    // Either this element supplies the operation's path, or it must repeat one already held. In
    // the second case path_ has to be parsed beforehand with parse_path, since scratch has its
    // slashes converted and the comparison is exact.
    if (path_is_ops_path) {
        parse_path(ns, path_, true);
    } else {
        std::string scratch;
        parse_path(ns, scratch, true);
        // The status test keeps the refusal parse_path has just recorded from being replaced by a
        // mismatch.
        if (status_ == 0 && scratch != path_) {
            status_ = TNA_E_BAD_REQUEST;
            ts.trace(1, "path mismatch: %s vs %s", scratch.c_str(), path_.c_str());
            set_message(ROW_PARSE_ERROR, request_text_.c_str());
        }
    }
    // Every later step runs only while status_ is 0, so the first refusal and its message survive.
    // A failure left from before this call skips them too.
    if (status_ == 0)
        parse_removed_load_rules(ns, rules_required);
    if (status_ == 0)
        parse_removed_leaves(ns, removed_required);
    if (status_ == 0)
        parse_new_leaves(ns, new_required);
    if (status_ == 0)
        check_no_separators(removed_leaves_);
    if (status_ == 0)
        check_no_separators(new_leaves_);
}

void TNAgent_AbstractOp::check_no_separators(const std::vector<std::string> &names)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "check_no_separators");
    // A leaf must be a single name: "a.c" passes and "src/a.c" refuses the request. The first
    // offender ends the check.
    for (const std::string &name : names) {
        if (TNAgent_Util::has_slash(name)) {
            status_ = TNA_E_BAD_REQUEST;
            ts.trace(1, "invalid item name \"%s\" contains pathname separator", name.c_str());
            set_message(ROW_PARSE_ERROR, request_text_.c_str());
            return;
        }
    }
}

bool TNAgent_AbstractOp::parse_hijack_treatment(QvXmlElem *flags, bool empty_is_keep, int *out)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "parse_hijack_treatment");
    // The position is the result: "keep" gives 0, "overwrite" 1 and "rename" 2, so reordering the
    // table changes what callers receive. The comparison is case-sensitive, and flags must not be
    // null.
    static const char *const kTreatments[] = {"keep", "overwrite", "rename"};
    const std::string treatment = flags->get_attribute("hijack-treatment");
    if (treatment.empty() && empty_is_keep) {
        *out = 0;
        return true;
    }
    for (int i = 0; i < 3; i++) {
        if (treatment == kTreatments[i]) {
            *out = i;
            return true;
        }
    }
    // *out is left unset here, so the caller must not read it after false. An absent attribute
    // also ends here unless empty_is_keep is set.
    status_ = TNA_E_BAD_REQUEST;
    ts.trace(1, "Illegal hijack treatment flag: %s", treatment.c_str());
    set_message(ROW_PARSE_ERROR, request_text_.c_str());
    return false;
}

// ---- view, driver and paths ---------------------------------------------

int TNAgent_AbstractOp::get_view()
{
    // Looked up once and kept, so all steps of one operation work on the same view.
    if (!view_ && TNAgent_View_Handler::has_view())
        view_ = TNAgent_View_Handler::get_view();
    if (!view_) {
        // Only before the first request installed one (never in a running
        // agent): the operation cannot reach any object.
        append_message(ROW_NO_VIEW);
        // status_ is not touched: the caller has to store this code if the reply should carry it.
        return TNA_E_MISSING;
    }
    return 0;
}

int TNAgent_AbstractOp::get_ioctl()
{
    // Made on first use and shared by later calls; the destructor frees it. On failure get_view
    // has already added the message.
    if (ioctl_)
        return 0;
    int status = get_view();
    if (status != 0)
        return status;
    ioctl_ = new TNAgent_LYRA_Ioctl(view_);
    return 0;
}

int TNAgent_AbstractOp::divide_path()
{
    // Splits path_ into a leaf and its directory and roots both in the view. With view root /v and
    // path_ "/src/x/../a.c", the leaf is a.c and its parent /v/src.
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "divide_path");
    int status = get_view();
    if (status != 0)
        return status;
    // The client's text is normalised first: a ".." must neither leave the
    // view root nor become the leaf an operation acts on.
    std::string clean;
    if (TNAgent_View_Path::normalise(path_, clean) != 0) {
        ts.trace(1, "Path %s leaves the view root", path_.c_str());
        append_message(ROW_PARSE_ERROR, request_text_.c_str());
        return TNA_E_BAD_REQUEST;
    }
    char dir[kSplitBuffer];
    char leaf[kSplitBuffer];
    // The split works on the normalised text; any nonzero result is a refusal, so a path is not
    // used with only half of its split done.
    if (fileutl_strip_leaf(clean.c_str(), sizeof dir, dir, sizeof leaf, leaf) != 0) {
        append_message(ROW_CANNOT_SPLIT, path_.c_str());
        return TNA_E_FAILED;
    }
    std::string root = view_->get_view_root();
    std::string parent_full;
    std::string obj_full;
    status = TNAgent_View_Path::join(root, dir, parent_full);
    // Joined from clean and not from path_, so that the object's full name agrees with the
    // directory and leaf taken from the same text.
    if (status == 0)
        status = TNAgent_View_Path::join(root, clean, obj_full);
    if (status != 0) {
        ts.trace(1, "No view root for %s", path_.c_str());
        append_message(ROW_NO_VIEW);
        return status;
    }
    // The fields are set only after every step has succeeded, so a failed call leaves the earlier
    // names as a whole, not a mixture.
    leaf_ = leaf;
    parent_dir_ = dir;
    parent_full_path_ = parent_full;
    obj_full_path_ = obj_full;
    return 0;
}

// Unlike get_view, this sets status_ itself, so a caller can go straight to the reply on false.
bool TNAgent_AbstractOp::require_online()
{
    if (TNAgent_Server::get_online())
        return true;
    append_message(ROW_DISCONNECTED);
    status_ = TNA_E_METADATA;
    return false;
}
