#pragma once
// Services that store uploads with the local back end: multipart bodies with one file part,
// and the files stored below the service's folder.
#include <filesystem>
#include <optional>

#include "catalog_fixture.hpp"

namespace lw::test {

class LocalUploadTest : public CatalogTest {
  protected:
    Env extra_env() const override { return {{"GCS_WHERE_FILE_STORED", "local"}}; }

    static constexpr const char* kMultipart = "multipart/form-data; boundary=XB";

    struct File {
        std::string part, name, content;
    };

    // A form with text fields and, when given, one file part.
    static std::string form(const std::vector<std::pair<std::string, std::string>>& fields,
                            const std::optional<File>& file = std::nullopt) {
        std::string body;
        for (const auto& [name, value] : fields) {
            body += "--XB\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                    value + "\r\n";
        }
        if (file) {
            body += "--XB\r\nContent-Disposition: form-data; name=\"" + file->part +
                    "\"; filename=\"" + file->name + "\"\r\nContent-Type: image/png\r\n\r\n" +
                    file->content + "\r\n";
        }
        return body + "--XB--\r\n";
    }

    std::string upload_root() const { return service->dir() + "/public/data_upload"; }

    std::vector<std::string> stored_files() const {
        namespace fs = std::filesystem;
        std::vector<std::string> out;
        const std::string root = upload_root();
        if (!fs::exists(root)) return out;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (e.is_regular_file()) out.push_back(e.path().string());
        }
        return out;
    }

    // The file an address names, below the service's folder.
    std::string file_of(const std::string& address) const {
        const std::string origin = "http://app/";
        EXPECT_EQ(address.rfind(origin, 0), 0u) << address;
        return service->dir() + "/" + address.substr(origin.size());
    }
};

}  // namespace lw::test
