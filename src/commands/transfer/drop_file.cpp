#include "commands/transfer/drop_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "engine/indexed_file.h"
#include "platform/os_file.h"
#include "support/messages.h"

namespace tessel {

namespace {

std::string directory_of(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

}  // namespace

DropFile::~DropFile() {
    delete writer_;
    if (out_ != nullptr) std::fclose(out_);
}

void DropFile::set(std::string name, SeqFormat format, std::size_t record_size) {
    name_ = std::move(name);
    format_ = format;
    record_size_ = record_size;
}

bool DropFile::check_name(const std::string& name, const char* indexed) {
    if (ix_is_segment_file(indexed, name.c_str())) {
        msg_eprintf(1781, "Error: %s is a file of the indexed file %s\n", name.c_str(), indexed);
        return false;
    }
    struct stat st;
    if (::lstat(name.c_str(), &st) == 0) {
        msg_eprintf(1782, "%s: the drop file exists; remove it or name another\n", name.c_str());
        return false;
    }
    return true;
}

bool DropFile::put(const std::uint8_t* record, std::size_t length) {
    if (failed_) return false;
    if (out_ == nullptr) {
        // Exclusive: a file made under the name since the check is not
        // written over, nor a link followed.
        const int fd = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 || (out_ = ::fdopen(fd, "wb")) == nullptr) {
            if (fd >= 0) ::close(fd);
            print_errno(name_.c_str());
            failed_ = true;
            return false;
        }
        writer_ = new SeqWriter(out_, format_, record_size_);
    }
    // A text line has no zero bytes: those ending a record are the padding
    // a load gives a short line, and it gives them again.
    if (format_ == SeqFormat::text)
        while (length > 0 && record[length - 1] == 0) --length;
    if (!writer_->put(record, length)) {
        print_errno(name_.c_str());
        failed_ = true;
        return false;
    }
    ++count_;
    return true;
}

bool DropFile::commit() {
    if (out_ == nullptr) return !failed_;
    if (failed_) return false;
    // The new name too: the directory entry reaches the disk with the bytes.
    if (std::fflush(out_) != 0 || ::fsync(::fileno(out_)) != 0 || os_sync_path(directory_of(name_).c_str()) != 0) {
        print_errno(name_.c_str());
        failed_ = true;
        return false;
    }
    return true;
}

bool DropFile::close() {
    const bool ok = commit();
    delete writer_;
    writer_ = nullptr;
    if (out_ != nullptr && std::fclose(out_) != 0 && ok) {
        print_errno(name_.c_str());
        out_ = nullptr;
        failed_ = true;
        return false;
    }
    out_ = nullptr;
    return ok;
}

void DropFile::report() const {
    if (count_ == 0) return;
    msg_eprint(msg(1783, 0, "%1 records written to %2\n"), std::to_string(count_).c_str(), name_.c_str());
}

}  // namespace tessel
