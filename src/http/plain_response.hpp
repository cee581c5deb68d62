#pragma once
// The head of an answer whose body is already in memory, written as Beast's serializer
// writes it, without building Beast's message: the common answer's cheap path.
#include <string>

#include "http/message.hpp"

namespace lw::http {

// Appends the status line and header lines (Content-Length last, after "Connection" when
// the version and keep-alive call for one) to `head`. False, with `head` untouched, for
// answers left to Beast: files, bodiless statuses, headers that frame the message
// (Content-Length, Transfer-Encoding, Connection), a name given twice, versions other
// than 1.0 and 1.1.
bool append_plain_head(std::string& head, const Response& response, unsigned version,
                       bool keep_alive);

// The same for a body sent in pieces, whose length is not known: "Transfer-Encoding:
// chunked" in place of Content-Length on HTTP/1.1; on HTTP/1.0 neither, and the connection
// closes after the body (keep_alive must be false).
bool append_pieces_head(std::string& head, const Response& response, unsigned version,
                        bool keep_alive);

// One piece of a chunked body ("0\r\n\r\n" for the empty last one).
std::string chunk_frame(std::string_view piece);

}  // namespace lw::http
