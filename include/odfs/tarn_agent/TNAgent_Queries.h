// The yes/no questions client tools ask of the agent's own state (whether a
// VOB tag is mounted, public or a project VOB, whether a view update runs)
// and the list of mounted VOB tags. They read the configuration's mount
// table and the update slot at reply time; neither the server nor the view
// database is used.
#ifndef ODFS_TARN_AGENT_TNAGENT_QUERIES_H
#define ODFS_TARN_AGENT_TNAGENT_QUERIES_H

#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

// Shared by the three queries about one VOB tag: the request's "vob-tag"
// (required) and a reply with one boolean answer element.
class TNAgent_VobTagQuery : public TNAgent_AbstractOp {
public:
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

    const std::string &get_vob_tag() const { return vob_tag_; }
    bool get_answer() const { return answer_; }

protected:
    TNAgent_VobTagQuery(const std::string &request, QvXmlDoc *doc, const char *answer_element);
    // The answer for the parsed tag; called only after a successful parse.
    virtual bool answer() = 0;

    std::string vob_tag_;

private:
    const char *answer_element_;
    bool answer_ = false;
};

// "IsVobMounted": "mount-state".
class TNAgent_Isvobmounted : public TNAgent_VobTagQuery {
public:
    TNAgent_Isvobmounted(const std::string &request, QvXmlDoc *doc);

protected:
    bool answer() override;
};

// "IsVobPublic": "is-public", false unless the VOB is mounted.
class TNAgent_IsVobPublic : public TNAgent_VobTagQuery {
public:
    TNAgent_IsVobPublic(const std::string &request, QvXmlDoc *doc);

protected:
    bool answer() override;
};

// "IsProjectVob": "is-project-vob", false unless the VOB is mounted.
class TNAgent_IsProjectVob : public TNAgent_VobTagQuery {
public:
    TNAgent_IsProjectVob(const std::string &request, QvXmlDoc *doc);

protected:
    bool answer() override;
};

// "IsUpdateInProgress": "is-update-in-progress", read at reply time.
class TNAgent_IsUpdateInProgress : public TNAgent_AbstractOp {
public:
    TNAgent_IsUpdateInProgress(const std::string &request, QvXmlDoc *doc);
    void process_request() override;
    std::string &get_response(std::string &out) override;
};

// "GetMountedVobList": "mounted-vob-list" with one "vob-tag" per mounted
// VOB in ascending byte order, from the mount table at reply time.
class TNAgent_Getmountedvoblist : public TNAgent_AbstractOp {
public:
    TNAgent_Getmountedvoblist(const std::string &request, QvXmlDoc *doc);
    void process_request() override;
    std::string &get_response(std::string &out) override;
};

#endif
