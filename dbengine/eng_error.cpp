// Engine statuses: the error line and the message line.
#include "dbengine/eng_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dbengine/eng_core.h"

// Maps status codes to texts and reports them, keeping the latest status in engine_status.
// engine_error packs its arguments for engine_verror, which sends an error to the task's err_hook
// or, without one, to stderr; engine_error_plain does the same without site or detail and prints
// to stdout. engine_message is a separate path with its own process-wide hook and leaves
// engine_status alone. The reporting functions restore errno before returning.
int engine_status = 0;

namespace {
// Shared by all tasks, unlike err_hook, which belongs to a task; eng_note reads it through
// engine_get_message_hook.
ENGINE_MSG_HOOK g_msg_hook = nullptr;
}

// Texts of the two tables live in eng_msgs.cpp.
const char *engine_msgs_user(int index);
const char *engine_msgs_system(int index);

// Negative codes become table indexes from 0: -1 gives user index 0, and -905 gives system index
// 5. Returns nullptr for codes without a text, which callers replace themselves.
const char *engine_error_text(int code) {
    if (code <= -1 && code >= -50) return engine_msgs_user(-1 - code);
    if (code <= -900 && code >= -926) return engine_msgs_system(-900 - code);
    if (code == S_READONLY) return "read-only task: changes refused";
    if (code == S_BADPAGE) return "database page fails its check";
    if (code == S_BADTAF) return "activity file damaged";
    if (code == S_BADLOG) return "transaction log damaged";
    return nullptr;
}

int engine_verror(int code, int site, const char *detail, va_list ap) {
    int saved = errno;
    // Zero and positive codes are not errors: they are recorded and returned without any output.
    if (code >= 0) {
        engine_status = code;
        errno = saved;
        return code;
    }
    const char *text = engine_error_text(code);
    if (text == nullptr) text = "unknown error";
    // An error may be raised before a task exists, so eng_task is tested first. The hook gets only
    // code and text; site and detail appear only in the stderr line.
    ENGINE_ERR_HOOK hook = eng_task != nullptr ? eng_task->err_hook : nullptr;
    if (hook != nullptr) {
        hook(code, text);
    } else {
        std::string line;
        char head[160];
        // The site is padded to four digits: site 42 gives "CRRDM0042E", or "CRRDM0042I" for
        // S_RECOVERY.
        std::snprintf(head, sizeof head, "%s%04d%c *** db_ORLA database error %d - %s", "CRRDM", site,
                      code == S_RECOVERY ? 'I' : 'E', code, text);
        line = head;
        if (detail != nullptr && detail[0] != '\0') {
            char buf[2048];
            std::vsnprintf(buf, sizeof buf, detail, ap);
            line += ": ";
            line += buf;
        }
        line += "\n";
        std::fputs(line.c_str(), stderr);
    }
    // S_DEBUG is reported like an error but recorded and returned as 0, so callers carry on.
    engine_status = code == S_DEBUG ? 0 : code;
    errno = saved;
    return engine_status;
}

int engine_error(int code, int site, const char *detail, ...) {
    va_list ap;
    va_start(ap, detail);
    int rc = engine_verror(code, site, detail, ap);
    va_end(ap);
    return rc;
}

int engine_error_plain(int code) {
    int saved = errno;
    if (code < 0) {
        const char *text = engine_error_text(code);
        if (text == nullptr) text = "unknown error";
        ENGINE_ERR_HOOK hook = eng_task != nullptr ? eng_task->err_hook : nullptr;
        if (hook != nullptr)
            hook(code, text);
        else
            std::printf("\n*** db_ORLA database error %d - %s\n", code, text);
    }
    engine_status = code == S_DEBUG ? 0 : code;
    errno = saved;
    return engine_status;
}

void engine_message(int site, int kind, const char *format, ...) {
    int saved = errno;
    char head[32];
    // Kinds other than warning and info get the letter 'E'.
    char letter = kind == ENGINE_MSG_WARNING ? 'W' : kind == ENGINE_MSG_INFO ? 'I' : 'E';
    std::snprintf(head, sizeof head, "%s%04d%c ", "CRRDM", site, letter);
    char body[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(body, sizeof body, format, ap);
    va_end(ap);
    std::string line = std::string(head) + body;
    // The hook gets the line without a newline, and its pointer is valid only during the call
    // because line is local.
    if (g_msg_hook != nullptr) {
        g_msg_hook(line.c_str());
    } else {
        line += "\n";
        std::fputs(line.c_str(), stdout);
    }
    errno = saved;
}

void engine_set_message_hook(ENGINE_MSG_HOOK hook) { g_msg_hook = hook; }
ENGINE_MSG_HOOK engine_get_message_hook(void) { return g_msg_hook; }
