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
    // parse_error: where and why the reader stopped, for a request it could
    // not parse; the reply adds it where it quotes the request in part.
    TNAgent_Unknown(const std::string &request, QvXmlDoc *doc,
                    const std::string &parse_error = std::string());
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

    // The text between the two double quotes that follow the first "tx-id"
    // of the request text; out unchanged when any of the three is missing.
    static void guess_tx_id(const std::string &request, std::string &out);

private:
    // Guessed from the whole request text, which the operation does not keep.
    std::string guessed_tx_id_;
    // What the reply says of a parse error beyond the request's quoted part.
    std::string parse_error_;
};

class TNAgent_XMLError : public TNAgent_AbstractOp {
public:
    // With a message, the reply carries it in place of the parse error that
    // quotes the request (a request the parser refused for its size).
    TNAgent_XMLError(const std::string &request, int status, QvXmlDoc *doc,
                     const std::string &message = std::string());
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

private:
    std::string message_;
    std::string guessed_tx_id_;
};

#endif
