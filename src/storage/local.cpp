// The local back end: public/data_upload under the working directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "storage/upload.hpp"

namespace lw::storage {

namespace {

std::string os_error(const char* operation, const std::string& path, int error) {
    return std::string(operation) + " " + path + ": " + std::strerror(error);
}

// Flushes a folder's entries (names made, renamed or removed in it) to the disk.
Status sync_folder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    Status synced;
    if (::fsync(fd) != 0) synced = fail(std::strerror(errno));
    ::close(fd);
    return synced;
}

// The folder holding `path`: "." for a bare name.
std::string parent_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    std::size_t end = path.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// mkdir -p with 0777 before the umask; the error names the part that could not be made.
// Each folder made is then flushed into its parent, so that it outlives a crash as the file
// saved in it will.
Status make_directories(const std::string& folder) {
    std::vector<std::string> made;
    std::size_t slash = folder.find('/');
    while (true) {
        std::string part = folder.substr(0, slash);
        // An empty part comes from a doubled '/', which names the same folder.
        if (!part.empty() && part.back() != '/') {
            if (::mkdir(part.c_str(), 0777) == 0) {
                made.push_back(part);
            } else {
                int error = errno;
                struct stat info {};
                bool is_folder = ::stat(part.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
                if (error != EEXIST) return fail(os_error("mkdir", part, error));
                if (!is_folder) return fail(os_error("mkdir", part, ENOTDIR));
            }
        }
        if (slash == std::string::npos) break;
        slash = folder.find('/', slash + 1);
    }
    for (const auto& part : made) {
        std::string parent = parent_of(part);
        if (Status synced = sync_folder(parent); !synced)
            return fail("fsync " + parent + ": " + synced.error());
    }
    return {};
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Written under a hidden temporary name in the same folder and renamed into place, so the
// file appears whole or not at all. The bytes reach the disk before the rename and the new
// name before the answer: the row that names the file may be committed right after, and a
// power loss must not leave it naming an empty or missing file.
Status save_file(const std::string& folder, const std::string& name, std::string_view content) {
    std::string path = folder + "/" + name;
    std::string temporary = folder + "/." + name + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_error("open", path, errno));
    Status written = write_all(fd, content);
    if (written && ::fsync(fd) != 0) written = fail(std::strerror(errno));
    if (::close(fd) != 0 && written) written = fail(std::strerror(errno));
    if (!written) {
        ::unlink(temporary.c_str());
        return fail("write " + path + ": " + written.error());
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return fail(os_error("rename", path, error));
    }
    if (Status synced = sync_folder(folder); !synced) {
        // Not known to be on the disk: no address is given for it, so none may be left.
        ::unlink(path.c_str());
        return fail("write " + path + ": " + synced.error());
    }
    return {};
}

}  // namespace

Result<std::string> UploadFileInternal(const http::FilePart& file, std::string_view upload_path,
                                       const PreparedUpload& prepared) {
    const UploadMoment& moment = prepared.moment;
    const std::string& name = prepared.name;
    std::string folder = local_folder(upload_path, moment);
    if (Status made = make_directories(folder); !made) {
        return fail("failed to create directory: " + made.error());
    }
    if (Status saved = save_file(folder, name, file.content); !saved) return fail(saved.error());
    return local_file_path(folder, name);
}

}  // namespace lw::storage
