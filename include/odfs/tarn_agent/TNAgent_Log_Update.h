// The update log: a text file for the user describing what one whole-view
// Update (or Restore) did to the view: a header with the run's parameters,
// one line per object handled, error lines and a trailer with the outcome.
// Written to the log directory + "/update." + time text + ".updt" (numbered
// when that name is taken). Every line group opens, appends and closes the
// file, so the operation and its thread copy can share one path. Nothing reads it back; a file that
// cannot be opened loses the text and the caller goes on.
#ifndef ODFS_TARN_AGENT_TNAGENT_LOG_UPDATE_H
#define ODFS_TARN_AGENT_TNAGENT_LOG_UPDATE_H

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "ks/date.h"
#include "ns/ns_rpc.h"
#include "odfs/tarn_agent/TNAgent_Log.h"

class TNAgent_Update;

// Width the keys of key lines are padded to.
#define TNA_UPDATE_LOG_KEY_WIDTH 24

class TNAgent_Log_Update : public TNAgent_Log_Base, public ns_update_log {
public:
    // A new log for the view storage path; its name carries the time now,
    // numbered ("update.<time>.1.updt", ...) when a log of the same second
    // exists: the file is created here, so each writer has its own.
    explicit TNAgent_Log_Update(const std::string &storage);
    // The same paths, a stream of its own (the update thread's copy).
    TNAgent_Log_Update(const TNAgent_Log_Update &other);
    ~TNAgent_Log_Update() override;
    TNAgent_Log_Update &operator=(const TNAgent_Log_Update &) = delete;

    // The log file's path.
    const std::string &get_log_path() const { return log_path_; }
    // Whether this writer made its file: when not, refusal() says why.
    bool claimed() const { return claimed_; }
    // Removes the file of a run that never started: only when this writer
    // created it and it is still empty.
    void discard();

    // ---- TNAgent_Log_Base: a catalogue row or a printf-style text --------
    void write_log(int level, const imsg_msg_table *catalogue, int row, ...) override;
    void write_log(int level, const char *format, ...) override __attribute__((format(printf, 3, 4)));

    // ---- ns_update_log (the hijack sweep) ---------------------------------
    // A text line (a newline is added when missing).
    void write_log(int type, const char *text) override;
    // Mode 1 "HijackedDeleted:" path; mode 2 "HijackedRenamed:" path new
    // name; any other mode writes nothing.
    void log_hijacked(int mode, const char *path, const char *new_name) override;

    // Appends the bytes as one group (open, write, close); safe to call from
    // several threads.
    void write_text(const std::string &text);

    // ---- line groups --------------------------------------------------------
    void write_update_header(const TNAgent_Update &op);
    // status: the update's final status (the caller has already promoted a
    // failed background prefetch's status into a zero one).
    void write_update_trailer(int status, const std::string &message);
    // paths: the restore paths (empty: view_root is written instead);
    // server_master: "RestoreMaster:" "server", else "client".
    void write_restore_header(const std::vector<std::string> &paths, const std::string &view_root,
                              bool preserve_times, int hijack_treatment, bool server_master);
    void write_restore_trailer(int status, const std::string &message);

    // An action line: label, path, each version (quoted when it holds a
    // blank or tab), the new name when not empty, then "SYMLINK" or an empty
    // value (so a line without it ends in a blank).
    void log_action(const char *label, const std::string &path,
                    const std::vector<std::string> &versions, bool symlink,
                    const std::string &new_name = std::string());
    // "UnloadPreserved:"/"UnloadDeleted:" path, "UnloadRenamed:" path new
    // name (no symlink value).
    void log_unload(const char *label, const std::string &path,
                    const std::string &new_name = std::string());
    // "Error:" with the text in double quotes, kept on one line (trailing
    // line ends dropped, inner ones become blanks).
    void log_error(const std::string &text);

    // ---- text builders (also what the writers above write) -----------------
    static std::string key_line(const char *key, const std::string &value);
    static std::string key_line(const char *key, int value);
    // The header for the given run values; start_time is the time text.
    struct Header_Values {
        std::string storage;
        std::string start_time;
        std::string client_user; // user@host
        std::string server_user; // [domain\]user
        std::string server;
        int pid = 0;
        int preserve = 0;
        int hijack_treatment = 0;
        int force = 0;
        int resume = 0;
        int ondemand = 0;
    };
    static std::string update_header_text(const Header_Values &values);
    static std::string update_trailer_text(const std::string &end_time, int status,
                                           const std::string &message, bool cancelled_line,
                                           bool restore);
    // Time text of a time as used in the file name and the header (the
    // clock is the date module's: date_set_clock fixes it).
    static std::string time_text(date_time_t when);

private:
    void vwrite_format(const char *format, va_list ap);

    // The update thread and the prefetch workers write through one object:
    // the descriptor slot of the base is theirs in turn.
    std::mutex write_mutex_;
    // This writer created the file (a copy never does).
    bool claimed_ = false;
};

#endif
