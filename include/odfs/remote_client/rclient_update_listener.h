// Receiver of the events of a view update stream, called on the thread that
// runs the update while the reply arrives. Each callback returns whether to
// go on: after false no further callback is made (the stream is still read
// to its end). A callback may throw RClient_Listener_Exception to stop the
// transfer itself.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_UPDATE_LISTENER_H
#define ODFS_REMOTE_CLIENT_RCLIENT_UPDATE_LISTENER_H

#include <cstdint>
#include <string>

#include "odfs/xdr/tarn_xdr.h"

class RClient_Update_Listener {
public:
    explicit RClient_Update_Listener(void *context = nullptr) : m_context(context) {}
    virtual ~RClient_Update_Listener() = default;

    virtual bool begin_operation(uint32_t operation_gn) = 0;
    virtual bool begin_scope(const tarn_scope_t &scope) = 0;
    virtual bool begin_vob(const tbs_uuid_t &replica_uuid, const tbs_oid_t &family_oid) = 0;
    virtual bool update_object(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid,
                               const std::string &object_path, const std::string &prev_version,
                               const std::string &curr_version, const tarn_vstat_t &obj_vstat,
                               const tarn_vstat_t &elem_vstat) = 0;
    virtual bool unload_object(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid,
                               const std::string &object_path, const tbs_oid_t &object_oid) = 0;
    virtual bool end_scope() = 0;
    virtual bool end_vob() = 0;
    virtual bool end_operation() = 0;
    // An object the stream named with a path that cannot be taken (why:
    // rclient_path_problem's text; path: its printable form); it is not
    // delivered, and the rest of the stream goes on. The default fails the
    // status (20001) and names the object in the message: the first
    // kRefusedListed of them, then one line for the rest.
    virtual bool refuse_object(const std::string &path, const std::string &why);
    // The same for a refused object whose place the stream gave: the entry
    // named by its path's last component in the directory element
    // parent_oid of the VOB. The view may hold an older object there, which
    // must not go on being served as current. tail: the path's last two
    // components ("dir/leaf", or the leaf alone), by which the place is
    // checked. The default refuses it as refuse_object does.
    virtual bool refuse_placed_object(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid,
                                      const std::string &tail, const std::string &path, const std::string &why);

    // An unload of the object the stream names at a path longer than the
    // path limit: no name of the view has such a path, but the view may
    // hold one there the limit was not checked for. The default refuses it
    // as refuse_placed_object does.
    virtual bool unload_placed_object(const tbs_uuid_t &replica_uuid, const tbs_oid_t &parent_oid,
                                      const std::string &tail, const tbs_oid_t &object_oid, const std::string &path);

    int get_status() const { return m_status; }
    const std::string &get_message() const { return m_message; }
    // Objects refused so far.
    int get_refused() const { return m_refused; }

    static const int kRefusedListed = 20;

protected:
    int m_status = 0;
    std::string m_message;
    void *m_context;
    int m_refused = 0;
};

#endif
