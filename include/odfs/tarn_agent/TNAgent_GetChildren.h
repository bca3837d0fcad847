// "GetChildren": the entries of a directory of the view with their kinds;
// at the view root, the mounted VOBs' tags.
#ifndef ODFS_TARN_AGENT_TNAGENT_GETCHILDREN_H
#define ODFS_TARN_AGENT_TNAGENT_GETCHILDREN_H

#include <cstdint>
#include <string>
#include <vector>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/xdr/view_xdr.h"

class TNAgent_GetChildren : public TNAgent_AbstractOp {
public:
    // Kinds of a child: 1 file, 2 directory, 5 symbolic link; any other
    // value is answered as "unknown".
    struct Child {
        int kind;
        std::string name;
    };

    TNAgent_GetChildren(const std::string &request, QvXmlDoc *doc);
    void process_request() override;
    std::string &get_response(std::string &out) override;

    const std::vector<Child> &get_children() const { return children_; }

protected:
    // Lists the resolved directory in batches until its end, the first
    // failure, or a read that does not move on.
    void read_directory(const view_fhandle_t &dir);
    // One batch of the directory (ns_readdir_ext) and the type word of one
    // name in it (ns_lookup); tests stand in for both.
    virtual int read_batch(const view_fhandle_t &dir, uint32_t cookie, char *buf, uint32_t size,
                           uint32_t *next_cookie, uint32_t *nbytes, bool_t *eof);
    virtual int lookup_type(const view_fhandle_t &dir, const std::string &name, int *type);

private:
    void add_child(int kind, const std::string &name);
    // A directory read that cannot be walked or does not move on: 20001.
    void bad_read();
    // Appends a row of the shared status catalogue.
    void append_message_tbs(int row, ...);

    std::vector<Child> children_;
};

#endif
