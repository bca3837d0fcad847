// The one view an agent process serves: its storage directory and admin
// files, its identity (uuid, server tag, type, text mode) and its cleartext
// cache directory.
#ifndef ODFS_TARN_AGENT_TNAGENT_VIEW_H
#define ODFS_TARN_AGENT_TNAGENT_VIEW_H

#include <string>

#include "tbs/tbs_uuid.h"

class TNAgent_View {
public:
    // A view for an existing storage directory; everything else is read
    // later from its metadata.
    static TNAgent_View *open_storage(const std::string &storage);
    // A new view with these values; an invalid uuid text leaves the uuid null.
    static TNAgent_View *create_new(const std::string &storage, const std::string &cache_dir,
                                    const std::string &uuid_text, const std::string &server_tag,
                                    const std::string &text_mode, const std::string &view_type,
                                    int preserve_vob_mtime);

    TNAgent_View(const TNAgent_View &other);
    TNAgent_View &operator=(const TNAgent_View &other);
    virtual ~TNAgent_View();

    // 0, or 20009 when the text is no uuid (the uuid is then left alone).
    int set_view_uuid(const std::string &text);

    std::string get_storage_location() const { return storage_; }
    std::string get_server_tag() const { return server_tag_; }
    std::string get_view_uuid() const { return uuid_text_; }
    std::string get_view_type() const { return view_type_; }
    std::string get_cache_dir() const { return cache_dir_; }
    const tbs_uuid_t &view_uuid() const { return uuid_; }

protected:
    explicit TNAgent_View(const std::string &storage);

private:
    void set_paths();

    std::string lock_path_;
    std::string storage_;
    std::string cache_dir_;
    std::string metadata_path_;
    std::string ipc_path_;
    std::string server_tag_;
    std::string text_mode_;
    std::string uuid_text_;
    tbs_uuid_t uuid_;
    std::string view_type_;
    int preserve_vob_mtime_ = 0;
    unsigned cache_size_ = 0;
};

#endif
