// "SetConfigSpec": replaces the view's config spec. The
// load rules are checked and normalised, the new config spec is stored on
// the server, the VOBs the server names are mounted and the view's load-rule
// scopes are brought into line for the next update. Restore uses the same
// class through restore_config_spec, without the server or the update slot.
#ifndef ODFS_TARN_AGENT_TNAGENT_SETCONFIGSPEC_H
#define ODFS_TARN_AGENT_TNAGENT_SETCONFIGSPEC_H

#include <memory>
#include <string>
#include <vector>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/xdr/tarn_xdr.h"

class TNAgent_ConfigSpec;
class TNAgent_LYRA_Ioctl;
class TNAgent_View;
struct cspec_put_back;
class TNAgent_Update;

// Owns the view's update slot for an operation that is not an update: an
// update built from an empty path list that is never run. The destructor
// releases the slot (only if that operation took it) and deletes it.
class TNAgent_Update_Holder {
public:
    TNAgent_Update_Holder();
    ~TNAgent_Update_Holder();
    TNAgent_Update_Holder(const TNAgent_Update_Holder &) = delete;
    TNAgent_Update_Holder &operator=(const TNAgent_Update_Holder &) = delete;

    TNAgent_Update *get_update() const { return update_; }
    // TNAgent_View::update_start for the held operation: 0, or 20044 when
    // another operation holds the slot.
    int start(unsigned *gn, bool wait);

private:
    TNAgent_Update *update_;
};

class TNAgent_SetConfigSpec : public TNAgent_AbstractOp {
public:
    TNAgent_SetConfigSpec(const std::string &request, QvXmlDoc *doc);
    // For restore: the element rules and the scope records read back from
    // the server.
    TNAgent_SetConfigSpec(const std::string &elem_rules, const std::vector<tarn_scope_t> &scopes);
    ~TNAgent_SetConfigSpec() override;

    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

    void set_config_spec();
    void format_element_rules(std::vector<std::string> &out);
    // Status 20054 or 20055 (with the catalogue row) on a bad rule; the
    // rules formatted before it stay in out.
    void format_load_rules(std::vector<std::string> &out);
    static void get_one_scope(std::string &scope, const std::string &rule);
    static void sanitize_load_rules(std::string &scope);
    static void get_scopes(std::vector<std::string> &out, const std::vector<std::string> &rules);
    void sort_load_rules(const std::vector<std::string> &scopes);
    void handle_load_rules();
    void handle_load_scopes();
    void mount_vobs();
    void get_metadata(const std::vector<std::string> &paths);
    void get_metadata(const std::vector<tarn_scope_t> &scopes);
    // Restore: saves the element rules and reconciles the scope list with
    // the cached scopes. Returns the status.
    int restore_config_spec();

    // Completes what a SetConfigSpec left to put back (its put-back failed
    // or its agent was stopped): requests that read or change the rules, or
    // update the view, call it first. 0 when nothing is left or it is done
    // now (*message says what was put back); else a status, with *message
    // saying what is not back. *unreadable (when given) is set when the
    // record itself cannot be read, which a new SetConfigSpec replaces.
    static int complete_put_back(std::string *message, bool *unreadable = nullptr);
    // The view's start: a record in the storage is put back now.
    static void put_back_at_start(std::string *message);

    // Read access for tests and callers.
    const std::string &get_elem_rules() const { return elem_rules_; }
    const std::string &get_load_rules() const { return load_rules_; }
    bool get_force_update() const { return force_update_ != 0; }
    const std::vector<std::string> &get_rules_to_add() const { return rules_to_add_; }
    const std::vector<std::string> &get_rules_to_delete() const { return rules_to_delete_; }
    const std::vector<std::string> &get_vob_tags() const { return vob_tags_; }

private:
    // The cache object for the view's storage; 20003 in the status (and
    // false) when it cannot be made.
    bool read_cached_scopes(std::vector<tarn_scope_t> &cached);
    bool ensure_cache();
    // The server's element and load rules as it holds them now; false with
    // the status and the server's text when they cannot be read.
    bool read_server_rules(std::vector<std::string> &elem, std::vector<std::string> &load);
    // What the view holds now that the request may change; false with the
    // status and the cache's message when the cached rules cannot be read.
    bool record_view_state(cspec_put_back &record);
    // Puts back all the record holds, the view's side and then the server's
    // rules (waiting a bounded time), and removes the record once all of it
    // is back: 0; else a status, with *message saying what is not back and
    // which rules the server holds (the view's log says it too).
    static int put_back(TNAgent_View *view, TNAgent_LYRA_Ioctl *ioctl, int dirfd, const cspec_put_back &record,
                        std::string *message);

    std::string elem_rules_;
    std::string zpm_elem_rules_;
    std::string load_rules_;
    int force_update_ = 0;
    std::vector<tarn_scope_t> scopes_;
    std::vector<std::string> vob_tags_;
    std::vector<std::string> rules_to_add_;
    std::vector<std::string> rules_to_delete_;
    std::unique_ptr<TNAgent_ConfigSpec> cache_;
};

#endif
