#pragma once
// One HTTP/1.1 request as the server hands it to its handler, and the
// reply the handler gives back.
#include <string>
#include <string_view>
#include <vector>

namespace sandbox::http {

struct Header {
    std::string name;  // lower case
    std::string value;
};

struct Request {
    std::string method;
    std::string path;   // as sent, before any "?"; not decoded
    std::string query;  // as sent, after the first "?"; not decoded
    std::vector<Header> headers;
    std::string body;  // after the transfer and content codings are undone
    std::string peer;  // "address:port" of the client

    // The first header of that (lower-case) name, or null.
    const std::string* header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::vector<Header> headers;  // besides the framing ones the server adds; names as written
    std::string body;
    std::string contentType = "application/json";
    bool close = false;  // close the connection after this reply
};

// The reason phrase of a status code.
std::string_view reason(int status);

// A reply {"error": message}, as every refusal is written.
Response errorResponse(int status, std::string_view message);

}  // namespace sandbox::http
