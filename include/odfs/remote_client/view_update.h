// The view update: asks the server for everything that changed in the
// view's load scopes (or below some paths) since a generation number, and
// turns the reply stream, while it arrives, into listener calls in the
// order of its parts. A loaded object is delivered when the first part
// after its metadata arrives.
#ifndef ODFS_REMOTE_CLIENT_VIEW_UPDATE_H
#define ODFS_REMOTE_CLIENT_VIEW_UPDATE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "odfs/remote_client/metadata_reply_base.h"
#include "odfs/remote_client/rclient_update_listener.h"

class View_Update : public Metadata_Reply_Base {
public:
    // Scope form; the scopes are copied. The listener is not owned.
    View_Update(const tbs_uuid_t &view_uuid, uint32_t view_gn, bool force, bool update_ondemand_scopes,
                bool resume, const std::vector<tarn_scope_t> &scopes, RClient_Update_Listener *listener);
    // Path form: the three flags go out as "0".
    View_Update(const tbs_uuid_t &view_uuid, uint32_t view_gn, const std::vector<std::string> &paths,
                RClient_Update_Listener *listener);

    int marshal_request(RClient_Request_Args *args) override;
    int unmarshal_response() override;
    // A stream cut short is told by the objects it brought.
    std::string describe_cut_reply() const override;

private:
    int handle_part(const std::string &id);
    void notify(const std::function<bool()> &callback);
    void process_sync_begin();
    void process_scope_begin();
    void process_vob_begin();
    void process_elem_info();
    void process_loaded_version();
    // Where the stream put an object: its VOB, parent element and the last
    // two components of its path.
    struct Place {
        bool known = false;
        tbs_uuid_t replica_uuid{};
        tbs_oid_t parent_oid{};
        std::string tail;
        // The record unloads the object (its new version name is empty).
        bool unload = false;
        tbs_oid_t object_oid{};
    };
    // Drops the object now arriving (path: printable) with its records
    // that follow, and tells the listener why (and where, when known).
    void refuse_current_object(const std::string &path, const char *why, const Place &place);
    // The place an element record of len bytes gives, read without
    // decoding the record (its path, path_len bytes, may be longer than the
    // record holds): the ids that follow the path. Unknown when the record
    // ends before them.
    static Place place_of(const char *data, size_t len, size_t path_len);

    uint32_t m_view_gn;
    bool m_force = false;
    bool m_update_ondemand_scopes = false;
    bool m_resume = false;
    bool m_use_paths;
    std::vector<tarn_scope_t> m_scopes;
    std::vector<std::string> m_paths;
    RClient_Update_Listener *m_listener;
    tarn_synceleminfo_t m_sync;
    bool m_metadata_pending = false;
    // The current object was refused: its records are read and dropped.
    bool m_object_refused = false;
    bool m_go_on = true;
    // A listener stop seen after the reply loop; it sticks.
    int m_failure = 0;
    // Objects (loaded and unloaded) read from this stream.
    int m_objects = 0;
};

#endif
