// What the tests of the operations' shared framework have in common: a view
// made and served with the fixture VOBs mounted, and a bare operation on one
// path whose framework helpers a test calls directly.
#ifndef TESTS_CLIENTOPS_MOUNTED_VIEW_H
#define TESTS_CLIENTOPS_MOUNTED_VIEW_H

#include <string>

#include "clientops_fixture.h"
#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_parser.h"

namespace clientops_test {

// The view made by MkView and served, with the fixture VOBs mounted.
class MountedViewTest : public ClientOpsTest
{
  protected:
    void SetUp() override
    {
        ClientOpsTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(make_view(true).status(), 0) << last_response();
        ASSERT_EQ(mount_vobs(), 0);
    }
    const std::string alpha = fixture_vobs()[0].tag;
};

// An operation of request xml (version "1") that parses its path and does
// nothing more; a test derives from it to reach the framework's helpers.
class PathProbe : public TNAgent_AbstractOp
{
  public:
    explicit PathProbe(const std::string &xml) : TNAgent_AbstractOp(xml, QvXmlParser().parse_string(xml).release())
    {
        supported_version_ = "1";
        parse_m_path(parse_validate_request(true), true);
    }
    void process_request() override {}
    std::string &get_response(std::string &out) override
    {
        return common_response(out);
    }
};

} // namespace clientops_test

#endif
