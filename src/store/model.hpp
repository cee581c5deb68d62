#pragma once
// The process-wide store and the operations that connect it.
#include <memory>
#include <string>

#include "store/database.hpp"

namespace lw::store {

// The connected database, or nullptr when start-up made no connection.
Database* model();
void set_model(std::shared_ptr<Database> db);

// TCP connection (SQLite: the file named by `name`). The driver word is not case-sensitive.
Result<std::shared_ptr<Database>> Initialize(std::string driver, const std::string& user,
                                             const std::string& password, const std::string& port,
                                             const std::string& host, const std::string& name,
                                             bool debug);

// Instance connection: PostgreSQL through a socket directory (an absolute path, or
// /cloudsql/NAME for an instance connection name), MySQL through a unix socket path.
Result<std::shared_ptr<Database>> InitializeUnixSocket(const std::string& driver,
                                                       const std::string& user,
                                                       const std::string& password,
                                                       const std::string& name,
                                                       const std::string& socket);

}  // namespace lw::store
