// The fallback operations: TNAgent_Unknown answers a root element that names
// no operation (or a request whose parsing failed other than by its
// encoding), TNAgent_XMLError a request the parser refused for its
// encoding. Both answer with the root "XMLError" and the transaction id,
// read from the document or guessed from the raw text.
#ifndef ODFS_TARN_AGENT_TNAGENT_UNKNOWN_H
#define ODFS_TARN_AGENT_TNAGENT_UNKNOWN_H

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

class TNAgent_Unknown : public TNAgent_AbstractOp {
public:
    TNAgent_Unknown(const std::string &request, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

    // The text between the two double quotes that follow the first "tx-id"
    // of the request text; out unchanged when any of the three is missing.
    static void guess_tx_id(const std::string &request, std::string &out);
};

class TNAgent_XMLError : public TNAgent_AbstractOp {
public:
    TNAgent_XMLError(const std::string &request, int status, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;
};

#endif
