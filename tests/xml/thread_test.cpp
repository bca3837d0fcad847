// Workers build parsers and reply documents at the same time; the first of
// them initialises the XML library in this process (each test runs in its
// own process).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"
#include "odfs/xml/qv_xml_parser.h"

namespace {

TEST(XmlThreads, ConcurrentParsersAndBuilders)
{
    const int threads = 8, rounds = 25;
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            ready++;
            while (ready.load() < threads) {
            } // all start together, so the first constructions race
            for (int r = 0; r < rounds; r++) {
                std::string id = std::to_string(t) + "." + std::to_string(r);
                std::unique_ptr<QvXmlDoc> request;
                QvXmlDoc reply;
                if (r % 2) { // alternate which side touches the library first
                    if (reply.create_document("Reply") != 0)
                        failures++;
                    QvXmlParser parser;
                    request = parser.parse_string("<Op id=\"" + id + "\"><Arg>\xC3\xA9</Arg></Op>");
                } else {
                    QvXmlParser parser;
                    request = parser.parse_string("<Op id=\"" + id + "\"><Arg>\xC3\xA9</Arg></Op>");
                    if (reply.create_document("Reply") != 0)
                        failures++;
                }
                QvXmlElem *root = request->get_root();
                std::string out;
                if (reply.set_attribute("id", root->get_attribute("id")) != 0 ||
                    reply.add_text_element("Arg", qv_xml_get_child_text(root, "Arg")) != 0 ||
                    reply.serialize(out) != 0 ||
                    out.find("<Reply id=\"" + id + "\"><Arg>\xC3\xA9</Arg></Reply>") ==
                        std::string::npos)
                    failures++;
            }
        });
    }
    for (std::thread &th : pool)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
