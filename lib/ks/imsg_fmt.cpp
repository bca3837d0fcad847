// Message formatting: catalogue rows into buffers, the tagging form and
// capture log, insert-style formats, growing buffers, message lists, text
// width, tab expansion and style stripping.
#include "ks/imsg_fmt.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <sys/time.h>
#include <time.h>

#include "ks/imsg.h"
#include "ks/ks_tls.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"
#include "ks/strutl.h"
#include "nt/nt_env.h"

#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

// Tagging switch: -1 follows the environment setting, else 0 or 1.
std::atomic<int> tagging_switch{-1};

// Held while a line is appended to the capture log, so that lines from different threads do not
// mix.
qvthread_mutex_t capture_mutex = QVTHREAD_MUTEX_INITIALIZER;
qvthread_mutex_t tab_mutex = QVTHREAD_MUTEX_INITIALIZER;
// Stays -1 until tab_size() first runs and then holds its answer for the life of the process. Read
// and written under tab_mutex.
int tab_size_setting = -1;

// Bytes in the character at p, judged by the current locale through MB_CUR_MAX. The width and copy
// loops below step by this count, so they need at least 1 for a character that is not the
// terminator.
size_t char_len(const char *p)
{
    return (size_t)strutl_mblen(p, MB_CUR_MAX);
}

// Bounded writer that counts the whole length.
struct out_text {
    // May be null, in which case put() just counts and finish() writes nothing.
    char *buf;
    size_t size; // 0: unbounded
    // Length of the whole text so far, including bytes that did not fit. It can exceed size, and
    // callers return it so that a cut text can be detected, as snprintf does.
    size_t len;
    // Stores what fits, keeping one byte for the terminator, but adds the full n to len. With size
    // 5, len 3 and n 4, room is 5 - 1 - 3 = 1: one byte is stored and len becomes 7.
    void put(const char *s, size_t n)
    {
        if (buf) {
            if (size == 0) {
                memcpy(buf + len, s, n);
            } else if (len + 1 < size) {
                size_t room = size - 1 - len;
                memcpy(buf + len, s, n < room ? n : room);
            }
        }
        len += n;
    }
    void put(const char *s) { put(s, strlen(s)); }
    // Terminates the text after the last put(). If len has run past size, as with len 7 and size
    // 5, the terminator goes into the last byte, buf[4].
    void finish()
    {
        if (!buf)
            return;
        if (size == 0)
            buf[len] = '\0';
        else
            buf[len < size ? len : size - 1] = '\0';
    }
};

// Copies fmt rewriting the 64-bit length "I64" of its directives to the
// host's "ll". Returns a heap copy, or null when nothing needs rewriting.
char *rewrite_i64(const char *fmt)
{
    if (!strstr(fmt, "I64"))
        return nullptr;
    size_t n = strlen(fmt);
    // The copy cannot outgrow the source, because "I64" takes three bytes and its replacement two.
    char *out = (char *)malloc(n + 1);
    if (!out)
        return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        if (fmt[i] != '%') {
            out[o++] = fmt[i++];
            continue;
        }
        out[o++] = fmt[i++];
        // A doubled percent is copied as a pair, so that in "%%I64" the I64 is plain text and
        // stays as it is.
        if (fmt[i] == '%') {
            out[o++] = fmt[i++];
            continue;
        }
        // Passes over flags, width and precision to reach the length, so "%.3I64d" becomes
        // "%.3lld". The bound on i matters because strchr would also match the terminating null.
        while (i < n && strchr(" #'+-0123456789.*", fmt[i]))
            out[o++] = fmt[i++];
        if (strncmp(fmt + i, "I64", 3) == 0) {
            out[o++] = 'l';
            out[o++] = 'l';
            i += 3;
        }
    }
    out[o] = '\0';
    return out;
}

// Size 0 means an unbounded write, so buf must then hold the whole text. The arguments in ap are
// used up; a caller that needs them again passes a copy.
int plain_vformat(char *buf, size_t size, const char *fmt, va_list ap)
{
    char *rw = rewrite_i64(fmt);
    const char *f = rw ? rw : fmt;
    int r;
    if (size == 0)
        r = vsprintf(buf, f, ap);
    else
        r = strutl_vsnprintf(buf, size, f, ap);
    free(rw);
    return r;
}

int plain_format(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = plain_vformat(buf, size, fmt, ap);
    va_end(ap);
    return r;
}

// One argument read by its conversion kind.
struct arg_value {
    // Tells which union member is set. read_arg() and format_value() must agree on this mapping,
    // including their shared default of long.
    int kind;
    union {
        int i;
        unsigned u;
        long l;
        unsigned long ul;
        long long ll;
        unsigned long long ull;
        double d;
        const char *s;
        const void *p;
    };
};

// Takes the list by pointer so that the caller's position moves on and the next call reads the
// following argument.
void read_arg(arg_value *v, int kind, va_list *ap)
{
    v->kind = kind;
    switch (kind) {
    case strutl_printf_kind_pointer: v->p = va_arg(*ap, const void *); break;
    case strutl_printf_kind_string: v->s = va_arg(*ap, const char *); break;
    case strutl_printf_kind_double: v->d = va_arg(*ap, double); break;
    case strutl_printf_kind_int: v->i = va_arg(*ap, int); break;
    case strutl_printf_kind_uint: v->u = va_arg(*ap, unsigned); break;
    case strutl_printf_kind_long: v->l = va_arg(*ap, long); break;
    case strutl_printf_kind_ulong: v->ul = va_arg(*ap, unsigned long); break;
    case strutl_printf_kind_int64: v->ll = va_arg(*ap, long long); break;
    case strutl_printf_kind_uint64: v->ull = va_arg(*ap, unsigned long long); break;
    // Kinds without a case of their own are read as long, which is what the default in
    // format_value() prints.
    default: v->l = va_arg(*ap, long); break;
    }
}

// Formats one value with its directive (and star arguments) into a heap
// string; null on failure.
char *format_value(const char *directive, const arg_value &v, int nstars, const int *stars)
{
    char *rw = rewrite_i64(directive);
    const char *d = rw ? rw : directive;
    char tmp[1];
    int n;
    // Run twice with the same arguments: first into a one-byte buffer just to learn the length,
    // then into a heap block of that length plus one. "%5d" with 42 measures 5 and allocates 6.
    auto run = [&](char *b, size_t s) -> int {
// A macro rather than a helper taking one fixed type, because the value must reach snprintf with
// the exact type its directive expects. Star arguments go before it, width first and then
// precision.
#define KS_FMT_CALL(val)                                                                       \
    (nstars == 2 ? snprintf(b, s, d, stars[0], stars[1], val)                                  \
                 : nstars == 1 ? snprintf(b, s, d, stars[0], val) : snprintf(b, s, d, val))
        switch (v.kind) {
        case strutl_printf_kind_pointer: return KS_FMT_CALL(v.p);
        case strutl_printf_kind_string: return KS_FMT_CALL(v.s);
        case strutl_printf_kind_double: return KS_FMT_CALL(v.d);
        case strutl_printf_kind_int: return KS_FMT_CALL(v.i);
        case strutl_printf_kind_uint: return KS_FMT_CALL(v.u);
        case strutl_printf_kind_long: return KS_FMT_CALL(v.l);
        case strutl_printf_kind_ulong: return KS_FMT_CALL(v.ul);
        case strutl_printf_kind_int64: return KS_FMT_CALL(v.ll);
        case strutl_printf_kind_uint64: return KS_FMT_CALL(v.ull);
        default: return KS_FMT_CALL(v.l);
        }
#undef KS_FMT_CALL
    };
    n = run(tmp, sizeof tmp);
    char *out = n >= 0 ? (char *)malloc((size_t)n + 1) : nullptr;
    if (out)
        run(out, (size_t)n + 1);
    free(rw);
    return out;
}

// The text with form feed, newline, carriage return, tab and vertical tab
// written as two-character escapes.
void put_escaped(out_text &o, const char *s)
{
    // Escaping line breaks keeps the raw format and the string values of a tagged message from
    // breaking its line structure.
    for (; *s; s++) {
        switch (*s) {
        case '\f': o.put("\\f"); break;
        case '\n': o.put("\\n"); break;
        case '\r': o.put("\\r"); break;
        case '\t': o.put("\\t"); break;
        case '\v': o.put("\\v"); break;
        default: o.put(s, 1);
        }
    }
}

// Writes a record of three lines after a leading newline: subsystem, row and message id; the
// escaped format; then the argument values joined by "!!". For the format "%d of %s" with 3 and
// "x", the last line is "TAG_VALUES:3!!x:END_VALUES". Returns the full length even if the buffer
// cut it.
int tagging_form(char *buf, size_t size, const imsg_msg_table *table, int row, const char *fmt,
                 va_list ap)
{
    out_text o{buf, size, 0};
    char num[32];
    o.put("\n");
    o.put("TAG_ID:");
    // With row -1 the table pointer is null, so here and for the id below the row must be tested
    // before the table is touched.
    o.put(row == -1 ? "no subsys" : (table->subsystem ? table->subsystem : ""));
    o.put("!!");
    snprintf(num, sizeof num, "%d", row);
    o.put(num);
    o.put("!!");
    snprintf(num, sizeof num, "%d", row == -1 ? -1 : (int)table->ids[row]);
    o.put(num);
    o.put(":END_ID\n");
    o.put("TAG_RAW:");
    put_escaped(o, fmt);
    o.put(":END_RAW\n");
    o.put("TAG_VALUES:");
    va_list args;
    // The values are read from a copy, which leaves the caller's list where it was.
    va_copy(args, ap);
    size_t pos = 0;
    bool first = true;
    size_t flen = strlen(fmt);
    while (pos < flen) {
        char directive[128];
        size_t next = 0;
        int kind = 0, wstar = 0, pstar = 0;
        if (!strutl_find_printf_directive(fmt, pos, sizeof directive, directive, &next, &kind,
                                          &wstar, &pstar)) {
            // With no directive found, a position at or past the end means that the format is
            // finished; otherwise the search resumes one character further on.
            if (next >= flen)
                break;
            pos = next + 1; // a malformed directive gives no value
            continue;
        }
        pos = next;
        // "%%" takes no argument, so reading one here would shift the values that follow.
        if (kind == strutl_printf_kind_percent)
            continue;
        if (!(kind > strutl_printf_kind_null && kind < strutl_printf_kind_end_marker))
            pfm_assert_fail("kind > strutl_printf_kind_null && kind < strutl_printf_kind_end_marker",
                            "lib/ks/imsg_fmt", __LINE__);
        int stars[2];
        int nstars = 0;
        // The order of reads follows printf: star width, star precision, then the value itself.
        // Another order would pair directives with the wrong arguments.
        if (wstar)
            stars[nstars++] = va_arg(args, int);
        if (pstar)
            stars[nstars++] = va_arg(args, int);
        arg_value v;
        read_arg(&v, kind, &args);
        if (!first)
            o.put("!!");
        first = false;
        // A null string gets its own marker and does not reach snprintf, where a null for "%s" is
        // undefined. The separator has already been written, so the value keeps its place in the
        // list.
        if (kind == strutl_printf_kind_string && v.s == nullptr) {
            o.put("<<<NULL STRING>>>");
            continue;
        }
        char *text = format_value(directive, v, nstars, stars);
        if (text) {
            // String values are escaped like the raw format; the text of the other kinds is
            // written as formatted.
            if (kind == strutl_printf_kind_string)
                put_escaped(o, text);
            else
                o.put(text);
            free(text);
        }
    }
    va_end(args);
    o.put(":END_VALUES\n");
    o.finish();
    return (int)o.len;
}

// Appends catalogue, subsystem, id and the table's own format, neither translated nor filled in.
// The row must already have been checked against the table, as format_core() does.
void capture_line(const imsg_msg_table *table, int row)
{
    const char *name = imsg_capture_log_name();
    if (!name)
        return;
    qvthread_mutex_lock(&capture_mutex);
    // The file is opened and closed for each line, and "e" keeps the descriptor from passing to
    // programs started by exec. If it cannot be opened, the line is dropped and formatting goes
    // on.
    FILE *fp = fopen(name, "ae");
    if (fp) {
        fprintf(fp, "%s : %s : %d : %s\n", table->catalog ? table->catalog : "",
                table->subsystem ? table->subsystem : "", (int)table->ids[row],
                table->formats[row] ? table->formats[row] : "");
        fclose(fp);
    }
    qvthread_mutex_unlock(&capture_mutex);
}

/* ---------------------------------------------------------- insert style */

// Formats a message with inserts %n!conversion! (n from 1 to 99; a bare %n
// is a string). Arguments are read by their conversion types, in the order
// of their numbers. "%%" is a percent sign, "%n" a newline, "%0" ends the
// text, "%." "%!" and "% " give the character.
int insert_format(char *buf, size_t size, const char *fmt, va_list ap)
{
    // An insert-style text is limited to 65535 bytes with its terminator, even where size 0 stands
    // for unbounded in the printf-style path.
    if (size == 0 || size > 65535)
        size = 65535;
    enum { max_inserts = 99 };
    // Indexed by insert number, so entry 0 goes unused. A kind of 0 means that the format has not
    // mentioned that number.
    int kinds[max_inserts + 1];
    char convs[max_inserts + 1][32];
    int highest = 0;
    for (int i = 0; i <= max_inserts; i++) {
        kinds[i] = 0;
        convs[i][0] = '\0';
    }
    // First pass: the conversion of each insert.
    for (const char *p = fmt; *p; p++) {
        if (*p != '%')
            continue;
        if (p[1] == '%') {
            p++;
            continue;
        }
        // An insert number starts with 1 to 9, since "%0" ends the text.
        if (!isdigit((unsigned char)p[1]) || p[1] == '0')
            continue;
        int n = p[1] - '0';
        const char *q = p + 2;
        // At most two digits belong to the number: "%123" is insert 12 followed by a literal 3.
        // The second pass must parse in the same way, or it would look up other inserts than those
        // collected here.
        if (isdigit((unsigned char)*q))
            n = n * 10 + (*q++ - '0');
        char conv[32] = "%s";
        if (*q == '!') {
            const char *e = strchr(q + 1, '!');
            // Builds a printf directive from the text between the marks: for "%1!5d!" e - q is 3,
            // "5d" is copied after the percent sign and the result is "%5d". A conversion too long
            // for conv leaves the default "%s".
            if (e && (size_t)(e - q) < sizeof conv - 1) {
                conv[0] = '%';
                memcpy(conv + 1, q + 1, (size_t)(e - q - 1));
                conv[e - q] = '\0';
            }
        }
        int kind = 0;
        size_t next;
        if (!strutl_find_printf_directive(conv, 0, 0, nullptr, &next, &kind, nullptr, nullptr) ||
            kind == strutl_printf_kind_percent)
            kind = strutl_printf_kind_string;
        // The first mention of a number fixes its conversion. In "%1!d! %1!x!" both places print
        // with "%d", because the argument is read once and can have just one type.
        if (kinds[n] == 0) {
            kinds[n] = kind;
            strutl_cpy_buf(convs[n], conv, sizeof convs[n]);
        }
        if (n > highest)
            highest = n;
    }
    arg_value values[max_inserts + 1];
    va_list args;
    va_copy(args, ap);
    // Arguments can be reached only in sequence, so a number missing from the format still uses
    // one up, read as long. "%1!d! %3!s!" reads an int, a long and a string.
    for (int n = 1; n <= highest; n++)
        read_arg(&values[n], kinds[n] ? kinds[n] : strutl_printf_kind_long, &args);
    va_end(args);
    out_text o{buf, size, 0};
    // Second pass: writes the text, taking values by number, so inserts may appear in a different
    // order from the arguments or more than once.
    for (const char *p = fmt; *p; p++) {
        if (*p != '%') {
            o.put(p, 1);
            continue;
        }
        char c = p[1];
        // A lone percent sign at the very end is written as it stands.
        if (c == '\0') {
            o.put(p, 1);
            break;
        }
        if (c == '0')
            break;
        if (c == 'n') {
            o.put("\n");
            p++;
            continue;
        }
        // Covers "%%", "%." and the like: the character after the percent sign is written and the
        // sign itself dropped.
        if (!isdigit((unsigned char)c)) {
            o.put(&p[1], 1);
            p++;
            continue;
        }
        int n = c - '0';
        const char *q = p + 2;
        if (isdigit((unsigned char)*q))
            n = n * 10 + (*q++ - '0');
        if (*q == '!') {
            const char *e = strchr(q + 1, '!');
            if (e)
                q = e + 1;
        }
        // Steps back one because the loop's own increment then lands on the first character after
        // the insert.
        p = q - 1;
        if (values[n].kind == strutl_printf_kind_string && values[n].s == nullptr) {
            o.put("(null)");
            continue;
        }
        // No star arguments are passed, so an insert must give its width and precision in digits.
        char *text = format_value(convs[n], values[n], 0, nullptr);
        if (text) {
            o.put(text);
            free(text);
        }
    }
    o.finish();
    return (int)o.len;
}

/* ------------------------------------------------------------------ core */

// The text of a catalogue row. The catalogue's per-thread copy is replaced
// by the thread's next lookup (any message printed meanwhile makes one), so
// a translated text is copied; the caller frees *owned.
const char *row_text(const imsg_msg_table *t, int row, char **owned)
{
    *owned = nullptr;
    // No catalogue text means that the built-in format of the row is used.
    const char *text = imsg_catalog_text(t, row);
    if (!text)
        return t->formats[row];
    // The table's own pointer coming back means there is no translation, so nothing needs copying.
    if (text == t->formats[row])
        return text;
    *owned = strdup(text);
    // If the copy cannot be allocated, the message falls back to the built-in format instead of
    // failing.
    return *owned ? *owned : t->formats[row];
}

// Common path of the formatting calls in this section and below. With row -1, table is itself the
// format string; otherwise it is a message table and row an index into it. A null format or table,
// or a row out of range, prints an internal message and returns -1 with buf unchanged.
int format_core(char *buf, size_t size, const void *table, int row, va_list ap, bool taggable,
                bool capture, bool always_tag = false)
{
    const char *fmt;
    const imsg_msg_table *t = nullptr;
    char *owned = nullptr;
    if (row == -1) {
        fmt = (const char *)table;
        if (!fmt) {
            imsg_print(6, _imsg_ks_msg_table_adr(), 18, "vsprintf/NOMSG");
            return -1;
        }
    } else {
        t = (const imsg_msg_table *)table;
        if (!t || row < 0 || row >= IMSG_TABLE_ROWS(t)) {
            imsg_print(6, _imsg_ks_msg_table_adr(), 19, "vsprintf", (long)(intptr_t)table, row);
            return -1;
        }
        // Read the settings (which may look up catalogue texts) first.
        imsg_ate_tagging_is_enabled();
        fmt = row_text(t, row, &owned);
    }
    int r;
    // A tagged message takes this branch alone, so it is not written to the capture log.
    if (always_tag || (taggable && imsg_ate_tagging_is_enabled())) {
        r = tagging_form(buf, size, t, row, fmt, ap);
    } else {
        if (capture && t && imsg_capture_log_name())
            capture_line(t, row);
        va_list args;
        va_copy(args, ap);
        // Just the sequence "%1!" selects the insert style. A format with a bare "%1", or whose
        // inserts start at another number, is handled as printf style.
        if (strstr(fmt, "%1!"))
            r = insert_format(buf, size, fmt, args);
        else
            r = plain_vformat(buf, size, fmt, args);
        va_end(args);
    }
    // Must wait until formatting is done, since fmt may point into this copy.
    free(owned);
    return r;
}

int tag_type_wants(int type)
{
    return type == IMSG_TAG_SWITCH || type == IMSG_TAG_ALWAYS;
}

// Maps a tag type to the flags of format_core(). Calls that come through here are marked for
// capture, whereas those that call format_core() directly with capture false are not logged.
int format_typed(int type, char *buf, size_t size, const void *table, int row, va_list ap)
{
    // Type 3 is tagged whatever the switch says.
    return format_core(buf, size, table, row, ap, tag_type_wants(type) != 0, true,
                       type == IMSG_TAG_ALWAYS);
}

// Writes straight to stderr, and just when verbosity is at least 1 and tracing is on for
// "ks/imsg". It does not touch the formatting code, which is where its callers report from.
void trace_err(const char *fmt, ...)
{
    if (!(imsg_get_desired_verbosity() >= 1 && imsg_should_trace("ks/imsg", 1)))
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Formats into a heap buffer that grows until the text fits. marked: the
// taggable and capture marks are set for the call.
int dynamic_len(int max_size, char **result, int start_size, const void *table, int row,
                va_list ap, bool marked)
{
    // Cleared before the first check, so that after a failure the caller finds null and has
    // nothing to free.
    if (result)
        *result = nullptr;
    if (start_size <= 0 || max_size < start_size) {
        trace_err("ERROR im imsg_dynamic_len_vsnprintf(): passed max_size argument is greater "
                  "than passed start_size argument, or start_size argument is less or equal to "
                  "0.\nmax_size = %d,\tstart_size = %d\n",
                  max_size, start_size);
        return -1;
    }
    // Used when a failed attempt gives no length to aim for. From 100 towards 600 the step is 100.
    double step = (double)(max_size - start_size) / 5.0;
    if (step < 1.0)
        step = 1.0; // a failing format must still move towards the maximum
    double size = start_size;
    while ((long)size <= max_size) {
        int n = (int)size;
        char *buf = (char *)malloc((size_t)n);
        if (!buf) {
            trace_err("ERROR in imsg_dynamic_len_vsnprintf(): cannot allocate a string of size %d\n",
                      n);
            return -1;
        }
        va_list args;
        // An attempt uses up its argument list, so a retry needs a fresh copy of the untouched
        // original.
        va_copy(args, ap);
        int r = marked ? format_typed(IMSG_TAG_SWITCH, buf, (size_t)n, table, row, args)
                       : format_core(buf, (size_t)n, table, row, args, false, false);
        va_end(args);
        if (r >= 0 && r < n) {
            if (result)
                *result = buf;
            return r;
        }
        free(buf);
        // A result of n or more is the full length, so the next attempt can fit exactly: 250 from
        // a buffer of 100 leads to 251. If that is beyond max_size, the loop ends and the call
        // fails.
        if (r >= n)
            size = (double)r + 1;
        else
            size += step;
    }
    trace_err("Error, max buffer size %d passed to imsg_dynamic_len_vsnprintf() is not sufficient "
              "to hold the string.\n",
              max_size);
    return -1;
}

// The first call reads the environment and keeps the answer, so later changes to the variable have
// no effect.
int tab_size()
{
    qvthread_mutex_lock(&tab_mutex);
    if (tab_size_setting < 0) {
        char buf[64];
        int v = 0;
        if (nt_getenv("QUORVEL_TAB_SIZE", buf, sizeof buf, nullptr))
            v = atoi(buf);
        // atoi gives 0 for text that is not a number, so an unset, malformed, zero or negative
        // setting ends up as 8.
        tab_size_setting = v > 0 ? v : 8;
    }
    int r = tab_size_setting;
    qvthread_mutex_unlock(&tab_mutex);
    return r;
}

} // namespace

extern "C" {

// Once either setter below has run, the environment setting is no longer consulted, because
// neither of them stores -1.
int imsg_ate_tagging_is_enabled(void)
{
    int s = tagging_switch.load();
    return s < 0 ? (imsg_ate_messages_enabled() ? 1 : 0) : s;
}

void imsg_ate_enable_tagging(void)
{
    tagging_switch.store(1);
}

void imsg_ate_disable_tagging(void)
{
    tagging_switch.store(0);
}

// Ignores the tagging switch and the capture log, unlike imsg_snprintf(), which honours both.
int imsg_vsnprintf(char *buf, size_t size, const void *table, int row, va_list ap)
{
    return format_core(buf, size, table, row, ap, false, false);
}

// There is no bound for printf-style formats here: buf must hold the whole text and its
// terminator.
int imsg_vsprintf(char *buf, const void *table, int row, va_list ap)
{
    return format_core(buf, 0, table, row, ap, false, false);
}

int imsg_sprintf(char *buf, const void *table, int row, ...)
{
    va_list ap;
    va_start(ap, row);
    int r = format_core(buf, 0, table, row, ap, false, false);
    va_end(ap);
    return r;
}

int imsg_vsnprintf_taggable(int type, char *buf, size_t size, const void *table, int row,
                            va_list ap)
{
    return format_typed(type, buf, size, table, row, ap);
}

int imsg_snprintf_taggable(int type, char *buf, size_t size, const void *table, int row, ...)
{
    va_list ap;
    va_start(ap, row);
    int r = format_typed(type, buf, size, table, row, ap);
    va_end(ap);
    return r;
}

int imsg_snprintf(char *buf, size_t size, const void *table, int row, ...)
{
    va_list ap;
    va_start(ap, row);
    int r = format_typed(IMSG_TAG_SWITCH, buf, size, table, row, ap);
    va_end(ap);
    return r;
}

// Writes a prefix chosen by kind, then the message, which is not tagged. Returns the message
// length without the prefix, or -1 with buf unchanged when the prefix does not fit.
int imsg_snprintf_type(char *buf, size_t size, int kind, const void *table, int row, ...)
{
    // The prefix is built in per-thread storage, so concurrent callers do not overwrite each
    // other's.
    char *prefix = ks_tls_get()->imsg.snprintf_prefix;
    const size_t prefix_cap = sizeof ks_tls_get()->imsg.snprintf_prefix;
    const imsg_msg_table *it = _imsg_ks_msg_table_adr();
    const char *app = imsg_get_app_name();
    if (!app)
        app = "noname";
    int plen;
    if (kind == 4 || kind == 6) {
        const char *word = imsg_catalog_text(it, kind == 4 ? 15 : 16);
        plen = snprintf(prefix, prefix_cap, "%s: %s", app, word ? word : "");
    } else if (kind == 8) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        time_t secs = tv.tv_sec;
        struct tm tm;
        localtime_r(&secs, &tm);
        char hms[16];
        strftime(hms, sizeof hms, "%H:%M:%S", &tm);
        char stamp[32];
        // Microseconds are cut to milliseconds and padded to three digits: 45678 gives 45 and
        // prints as "045". plain_format() is needed because it rewrites the "I64" length for the
        // host.
        plain_format(stamp, sizeof stamp, "%s.%.3I64d", hms, (long long)(tv.tv_usec / 1000));
        plen = snprintf(prefix, prefix_cap, ">>> %s (%s): ", stamp, app);
    } else if (kind < 0 || kind > 10) {
        const char *word = imsg_catalog_text(it, 17);
        plen = snprintf(prefix, prefix_cap, "%s", word ? word : "");
    } else {
        prefix[0] = '\0';
        plen = 0;
    }
    // The prefix must fit both its own buffer and the caller's, terminator included. Size 0 means
    // that the caller's buffer has no stated limit.
    if (plen < 0 || (size_t)plen >= prefix_cap || (size != 0 && (size_t)plen >= size)) {
        imsg_print(6, it, 103);
        return -1;
    }
    memcpy(buf, prefix, (size_t)plen + 1);
    va_list ap;
    va_start(ap, row);
    // The check above ensures that plen is below a nonzero size, so the remainder is at least 1.
    // This matters because a remainder of 0 would be taken as unbounded.
    int r = format_typed(IMSG_TAG_NEVER, buf + plen, size == 0 ? 0 : size - (size_t)plen, table,
                         row, ap);
    va_end(ap);
    return r;
}

// On success the caller owns *result and releases it with free().
int imsg_dynamic_len_vsnprintf(int max_size, char **result, int start_size, const void *table,
                               int row, va_list ap)
{
    return dynamic_len(max_size, result, start_size, table, row, ap, false);
}

// The sizes come in the opposite order from the variant above: start_size before max_size. This
// one also follows the tagging switch and feeds the capture log.
int imsg_dynamic_len_snprintf(char **result, int start_size, int max_size, const void *table,
                              int row, ...)
{
    va_list ap;
    va_start(ap, row);
    int r = dynamic_len(max_size, result, start_size, table, row, ap, true);
    va_end(ap);
    return r;
}

/* ---------------------------------------------------------------- lists */

void imsg_list_create_taggable(int type, imsg_list *list)
{
    // Scratch space for one formatted message, kept between calls; imsg_list_add_msg() enlarges it
    // when a message is longer.
    list->one_msg_buf_size = 16384;
    list->one_msg_buf = (char *)malloc((size_t)list->one_msg_buf_size);
    if (!list->one_msg_buf)
        pfm_assert_fail("imsg_list_p->one_msg_buf != NULL", "lib/ks/imsg_fmt", __LINE__);
    list->one_msg_buf[0] = '\0';
    // Unit in which the list buffer grows. Its size stays a multiple of this, and
    // imsg_list_reset() shrinks back to one unit.
    list->quantum = 512;
    list->list_buf_size = 512;
    // Length of the collected text without its terminator, which also makes it the offset where
    // the next text goes.
    list->list_len = 0;
    list->list_buf = (char *)malloc((size_t)list->list_buf_size);
    if (!list->list_buf)
        pfm_assert_fail("imsg_list_p->list_buf != NULL", "lib/ks/imsg_fmt", __LINE__);
    list->list_buf[0] = '\0';
    // An unknown type follows the tagging switch.
    list->tag_type = (type >= IMSG_TAG_NEVER && type <= IMSG_TAG_ALWAYS) ? type : IMSG_TAG_SWITCH;
}

void imsg_list_create(imsg_list *list)
{
    imsg_list_create_taggable(IMSG_TAG_NEVER, list);
}

const char *imsg_list_add_str(imsg_list *list, const char *text)
{
    if (!text || !*text)
        return text;
    int tl = (int)strlen(text);
    // The extra 1 is the terminator; list_len does not include it.
    if (list->list_len + tl + 1 > list->list_buf_size) {
        int shortfall = list->list_len + tl + 1 - list->list_buf_size;
        // Rounds the shortfall up to whole quanta. With 500 bytes held, 600 to add and a size of
        // 512, 589 are missing, so 1024 are added and the buffer becomes 1536.
        int grow = (shortfall + list->quantum - 1) / list->quantum * list->quantum;
        char *nb = (char *)realloc(list->list_buf, (size_t)(list->list_buf_size + grow));
        if (!nb)
            pfm_assert_fail("imsg_list_p->list_buf != NULL", "lib/ks/imsg_fmt", __LINE__);
        // The block may have moved, so pointers into the list obtained earlier must not be used
        // after an add.
        list->list_buf = nb;
        list->list_buf_size += grow;
    }
    memcpy(list->list_buf + list->list_len, text, (size_t)tl + 1);
    list->list_len += tl;
    return list->list_buf + list->list_len + 1;
}

const char *imsg_list_add_msg(imsg_list *list, const void *table, int row, ...)
{
    va_list ap;
    va_start(ap, row);
    int r = format_typed(list->tag_type, list->one_msg_buf, (size_t)list->one_msg_buf_size, table,
                         row, ap);
    va_end(ap);
    if (r < 0) {
        list->one_msg_buf[list->one_msg_buf_size - 1] = '\0';
        trace_err("error writing message to `one_msg_buf'. (sz: %d).\n", list->one_msg_buf_size);
    } else if (r >= list->one_msg_buf_size) {
        char *nb = (char *)realloc(list->one_msg_buf, (size_t)r + 1);
        if (!nb)
            pfm_assert_fail("imsg_list_p->one_msg_buf != NULL", "lib/ks/imsg_fmt", __LINE__);
        list->one_msg_buf = nb;
        list->one_msg_buf_size = r + 1;
        // The arguments are started afresh, because the first attempt may have used them up.
        va_start(ap, row);
        r = format_typed(list->tag_type, list->one_msg_buf, (size_t)list->one_msg_buf_size, table,
                         row, ap);
        va_end(ap);
        if (!(r <= list->one_msg_buf_size))
            pfm_assert_fail("result <= imsg_list_p->one_msg_buf_size", "lib/ks/imsg_fmt",
                            __LINE__);
    }
    return imsg_list_add_str(list, list->one_msg_buf);
}

// Returns the list's own storage, not a copy. It is good until the next add, reset or destroy.
const char *imsg_list_get_buf(imsg_list *list, const char **text)
{
    if (text)
        *text = list->list_buf;
    return list->list_buf;
}

void imsg_list_print(imsg_list *list, int kind)
{
    // The text is passed as an argument to "%s", so percent signs in it are not taken for
    // directives.
    imsg_print(kind, "%s", -1, list->list_buf);
}

void imsg_list_fprint(imsg_list *list, FILE *stream)
{
    imsg_fputs(list->list_buf, stream);
    fflush(stream);
}

void imsg_list_reset(imsg_list *list)
{
    if (list->list_buf_size > list->quantum) {
        // The new block is obtained before the old one is freed. The contents need not be carried
        // over, as the list is emptied just below.
        char *nb = (char *)malloc((size_t)list->quantum);
        if (!nb)
            pfm_assert_fail("imsg_list_p->list_buf != NULL", "lib/ks/imsg_fmt", __LINE__);
        free(list->list_buf);
        list->list_buf = nb;
        list->list_buf_size = list->quantum;
    }
    list->list_len = 0;
    list->list_buf[0] = '\0';
}

void imsg_list_destroy(imsg_list *list)
{
    if (!list)
        return;
    // Frees the buffers but not the list structure, which belongs to the caller. The pointers are
    // nulled, so a second destroy does no harm; create the list again before adding to it.
    free(list->one_msg_buf);
    free(list->list_buf);
    list->one_msg_buf = nullptr;
    list->list_buf = nullptr;
    list->one_msg_buf_size = list->list_buf_size = list->list_len = 0;
}

/* ----------------------------------------------------------- text width */

int imsg_charcount(const char *text)
{
    int n = 0;
    for (const char *p = text; p && *p; p += char_len(p))
        n++;
    return n;
}

// A character counts for as many columns as it has bytes, so a three-byte character is 3 wide.
// imsg_make_width() and imsg_detabify_general() measure in the same way, and a change here has to
// be made there too.
int imsg_strwidth(const char *text)
{
    int w = 0;
    for (const char *p = text; p && *p;) {
        size_t n = char_len(p);
        w += (int)n;
        p += n;
    }
    return w;
}

// Returns the given width unchanged, or 0 for null or empty text; the text is not measured.
int imsg_disp_width(const char *text, int width)
{
    if (width == 0 || !text || !*text)
        return 0;
    return width;
}

// Cuts text in place to at most n bytes without splitting a character. Returns 1 if it was cut and
// 0 if it already fitted or the input was unusable.
int imsg_truncate(char *text, int n)
{
    if (!text || n < 0 || strlen(text) <= (size_t)n)
        return 0;
    size_t keep = 0;
    for (const char *p = text; *p;) {
        size_t l = char_len(p);
        // With n 4 and two single-byte characters before a three-byte one, 2 + 3 exceeds 4, so two
        // bytes are kept.
        if ((size_t)(p - text) + l > (size_t)n)
            break;
        p += l;
        keep = (size_t)(p - text);
    }
    text[keep] = '\0';
    return 1;
}

// Shortens text to at most take columns, then pads with blanks to field_width. "abcdef" with take
// 4 and field 6 gives "abcd" and two blanks, or "cdef" with from_end set. A negative take keeps
// the whole text.
int imsg_make_width(const char *text, int field_width, int take, int from_end, int right_align,
                    int buffer_size, char *buffer, int *width)
{
    const char *start = text, *end = text + strlen(text);
    int taken = imsg_strwidth(text);
    if (take >= 0 && taken > take) {
        if (from_end) {
            // Drops whole characters from the front, so the rest may come out narrower than take
            // when a wide character goes; the padding makes up for it.
            while (*start && taken > take) {
                size_t l = char_len(start);
                taken -= (int)l;
                start += l;
            }
        } else {
            int w = 0;
            const char *p = text;
            while (*p) {
                size_t l = char_len(p);
                if (w + (int)l > take)
                    break;
                w += (int)l;
                p += l;
            }
            end = p;
            taken = w;
        }
    }
    int bytes = (int)(end - start);
    int padding = field_width - taken > 0 ? field_width - taken : 0;
    // Equality fails too, because the terminator needs a byte. Nothing has been written at this
    // point, and *width is left alone.
    if (padding + bytes >= buffer_size)
        return 0;
    char *o = buffer;
    if (right_align) {
        memset(o, ' ', (size_t)padding);
        o += padding;
    }
    memcpy(o, start, (size_t)bytes);
    o += bytes;
    if (!right_align) {
        memset(o, ' ', (size_t)padding);
        o += padding;
    }
    *o = '\0';
    if (width)
        *width = padding + taken;
    return 1;
}

// Copies one line with tabs expanded, stopping before whatever would pass max_columns or fill the
// output. A negative max_columns sets no column limit. *columns gets the width and *end the bytes
// written.
uint64_t imsg_detabify_general(int tab, int start_column, const char *text, int max_columns,
                               int limit, char *output, int *columns, int *end)
{
    if (tab <= 0)
        tab = tab_size(); // a negative size would make negative runs of blanks
    int cols = 0, written = 0;
    int done = 0;
    const char *p = text;
    for (;;) {
        if (*p == '\0' || *p == '\r') {
            done = 1;
            break;
        }
        if (*p == '\t') {
            int pos = start_column + cols;
            // Blanks up to the next tab stop, counted from the real column. With tab 8,
            // start_column 3 and 2 columns written, pos is 5 and 3 blanks follow; at a stop a full
            // 8 are added.
            int blanks = tab - pos % tab;
            // A tab that does not fit whole is not split. Testing with >= keeps the last byte for
            // the terminator.
            if ((max_columns >= 0 && cols + blanks > max_columns) || written + blanks >= limit)
                break;
            memset(output + written, ' ', (size_t)blanks);
            written += blanks;
            cols += blanks;
            p++;
            continue;
        }
        // The newline is stored and ends the line, but adds no column.
        if (*p == '\n') {
            if (written + 1 >= limit)
                break;
            output[written++] = '\n';
            p++;
            done = 1;
            break;
        }
        int l = (int)char_len(p);
        if ((max_columns >= 0 && cols + l > max_columns) || written + l >= limit)
            break;
        memcpy(output + written, p, (size_t)l);
        written += l;
        cols += l;
        p += l;
    }
    if (limit > 0)
        output[written] = '\0';
    if (columns)
        *columns = cols;
    if (end)
        *end = written;
    // Columns go in the high 32 bits and the end flag in the low ones: 12 columns with the line
    // finished give 0x0000000C00000001. The flag is 0 when room ran out before the end of the
    // line.
    return ((uint64_t)(uint32_t)cols << 32) | (uint64_t)done;
}

uint64_t imsg_detabify(const char *text, int max_columns, int limit, char *output, int *columns,
                       int *end)
{
    // Tab size 0 selects the configured size, and the line is taken to start at column 0.
    return imsg_detabify_general(0, 0, text, max_columns, limit, output, columns, end);
}

char *imsg_strip_style_chars(char *destination, const char *source)
{
    char *o = destination;
    const char *s = source;
    while (*s) {
        if (s[0] == '\1' && s[1] == '\1' && (s[2] == '0' || s[2] == '1') &&
            (s[3] == 'B' || s[3] == 'I' || s[3] == 'U')) {
            s += 4;
            continue;
        }
        *o++ = *s++;
    }
    *o = '\0';
    // The output is never longer than the source and the write position never passes the read
    // position, so both arguments may be the same buffer.
    return destination;
}

} // extern "C"
