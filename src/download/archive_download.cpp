/*
 * Fetches the archive of one cart of an order: it asks the service for the location, streams the
 * body into a partial file, and moves that to its final path once it is flushed and its length
 * checked. The stream's callbacks work on the locals of download_zip(); one that fails leaves its
 * reason in `failure` and returns false. Progress goes out as events and, less often, to the
 * database. The finished download is stored last, after the rename.
 */
#include "download/archive_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "api/client.hpp"
#include "api/service.hpp"
#include "db/files_repo.hpp"
#include "download/failure.hpp"
#include "download/names.hpp"
#include "download/own_names.hpp"
#include "events.hpp"
#include "platform/fd.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"

namespace nk::download::archive_download {

namespace files_repo = db::files_repo;
using Clock = std::chrono::steady_clock;
using failure::aborted;
using names::path_text;

namespace {

// At 150 ms the page gets at most about six events a second, while the database is written about
// once.
constexpr auto kProgressEvery = std::chrono::milliseconds(150);
constexpr auto kProgressWriteEvery = std::chrono::seconds(1);
constexpr auto kSpeedWindow = std::chrono::seconds(3);
constexpr int kRenameAttempts = 3;

std::int64_t speed_bps(std::int64_t window_bytes, Clock::duration since_window) {
    // The floor avoids a division by nearly zero: 1000 bytes with no time passed count as 20000
    // B/s.
    double const secs = std::max(0.05, std::chrono::duration<double>(since_window).count());
    double const speed = static_cast<double>(window_bytes) / secs;
    // The limit as a double rounds up to 2^63, which no int64 holds, so a speed equal to it is
    // capped too. The negated test also catches NaN; casting either would be undefined.
    if (!(speed < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(speed);
}

// A failure on one of the download's own paths, naming it (a full disk shows which one). When
// the file system refuses the path itself (a name too long for it, a folder or a file in the
// way), no later attempt can do better, so it is final at once.
AppError file_error(std::filesystem::path const& path, int err) {
    auto text = platform::errno_text(path_text(path), err);
    if (err == ENAMETOOLONG || err == EISDIR || err == ENOTDIR) {
        return AppError::terminal(std::move(text));
    }
    return AppError::io(std::move(text));
}

}  // namespace

bool pause_for(std::chrono::milliseconds d, std::stop_token const& stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nobody notifies this local variable: the predicate stays false, so only the time running out
    // or a stop request ends the wait. The caller gets false for a stop.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

Status download_zip(JobHost& host, std::string const& order_id,
                    std::filesystem::path const& download_folder,
                    std::filesystem::path const& zip_path, std::int64_t cart,
                    std::stop_token stop) {
    auto location = api::service::archive_location(*host.api(), order_id, cart);
    // Asked before looking at the error, so that a cancel during the call is reported as aborted
    // and not as a service failure.
    if (stop.stop_requested()) return fail(aborted());
    if (!location) return fail(location.error());

    auto const partial_dir = download_folder / kPartialDir;
    std::error_code ec;
    std::filesystem::create_directories(partial_dir, ec);
    if (ec) return fail(file_error(partial_dir, ec.value()));
    // A link would take the partial file out of the download folder.
    if (std::filesystem::symlink_status(partial_dir, ec).type() !=
        std::filesystem::file_type::directory) {
        return fail(AppError::io(fmt::format("{} nie jest folderem", path_text(partial_dir))));
    }
    // The name depends only on the target's, so a later attempt for the same archive reuses, and
    // truncates, what an earlier one left.
    auto const partial = partial_dir / (zip_path.filename().native() + std::string(kPartSuffix));

    platform::Fd file;
    std::optional<AppError> failure;
    std::optional<std::int64_t> declared;
    std::int64_t written = 0;
    std::int64_t window_bytes = 0;
    Clock::time_point last_event{}, last_write{}, window_start{};

    platform::http::StreamCallbacks callbacks;
    callbacks.on_head = [&](platform::http::Head const& head) {
        // Refused before the file is opened, so an error page never lands in the partial file.
        if (head.status < 200 || head.status > 299) {
            failure = AppError::api(
                fmt::format("Serwer plików zwrócił błąd {} przy pobieraniu.", head.status));
            return false;
        }
        declared = head.content_length;
        // Puts the stored progress back to 0 for this attempt. A failure here ends the download,
        // unlike one in the periodic writes below.
        auto first = host.db().call([&](sqlite3* conn) {
            return files_repo::set_progress(conn, order_id, cart, 0, declared);
        });
        if (!first) {
            failure = first.error();
            return false;
        }
        // O_TRUNC starts from nothing, as the request asks for the whole body. O_NOFOLLOW makes
        // the open fail if the partial file's own name is a link.
        int const fd =
            ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            failure = file_error(partial, errno);
            return false;
        }
        file.reset(fd);
        // The clocks start with the response, so the wait for the host doesn't lower the first
        // speed shown.
        last_event = last_write = window_start = Clock::now();
        return true;
    };
    callbacks.on_data = [&](std::string_view chunk) {
        if (chunk.empty()) return true;
        if (auto const write_error = platform::write_all(file.get(), chunk)) {
            failure = file_error(partial, write_error.value());
            return false;
        }
        auto const size = static_cast<std::int64_t>(chunk.size());
        written += size;
        window_bytes += size;
        auto const now = Clock::now();
        // Under the write turn, so that no progress follows a cancel's snapshot.
        if (now - last_event >= kProgressEvery) {
            // Without a turn no event goes out and last_event stays, so the next chunk tries
            // again.
            if (auto const turn = host.write_turn(stop, "progress")) {
                events::emit(host.app(), "download-progress",
                             events::DownloadProgress{order_id, cart, written, declared,
                                                      speed_bps(window_bytes, now - window_start)});
                last_event = now;
                // Restarted after the event, so the speed follows the recent rate and not the
                // average of the whole download. 6,000,000 bytes in 3 s show as 2,000,000 B/s,
                // then counting begins at zero.
                if (now - window_start >= kSpeedWindow) {
                    window_start = now;
                    window_bytes = 0;
                }
            }
        }
        if (now - last_write >= kProgressWriteEvery) {
            (void)host.db().call([&](sqlite3* conn) {
                return files_repo::set_progress(conn, order_id, cart, written, declared);
            });
            // Read anew, so the time spent in the database doesn't count towards the next
            // interval.
            last_write = Clock::now();
        }
        return true;
    };

    platform::http::Request request;
    request.method = platform::http::Method::Get;
    request.url = *location;
    auto const end = host.api()->files_http().stream(request, callbacks, stop);
    // The order matters: a stop outranks whatever error it caused, and a callback's own reason is
    // more exact than the stream's error after being cut short.
    if (stop.stop_requested()) return fail(aborted());
    if (failure) return fail(std::move(*failure));
    if (!end) return fail(end.error());
    // A stream may end without an error and yet never have reached on_head, which opens the file.
    if (!file.valid()) return fail(AppError::http("no response from the file host"));

    // Flushed before the rename, so that the final name doesn't come to stand for data not yet on
    // disk.
    if (::fsync(file.get()) != 0) return fail(file_error(partial, errno));
    (void)file.close();

    // Without a declared length there is nothing to compare. With 1000 declared and 900 written,
    // the partial file is removed and the attempt fails.
    if (declared && written != *declared) {
        (void)::unlink(partial.c_str());
        return fail(AppError::api(fmt::format("Niepełne pobranie ({}/{} B).", written, *declared)));
    }

    std::error_code rename_error;
    bool renamed = false;
    for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
        rename_error.clear();
        // Replaces a file already at zip_path in one step.
        std::filesystem::rename(partial, zip_path, rename_error);
        if (!rename_error) {
            renamed = true;
            break;
        }
        // file_error() serves only to sort the error here: a path the file system refuses won't
        // improve with waiting. Other errors are tried up to three times.
        if (file_error(zip_path, rename_error.value()).is(AppError::Kind::Terminal)) break;
        if (!pause_for(host.rename_wait(), stop)) return fail(aborted());
    }
    if (!renamed) {
        (void)::unlink(partial.c_str());
        return fail(file_error(zip_path, rename_error.value()));
    }

    if (stop.stop_requested()) return fail(aborted());
    // A declared length equals `written` by now, so the stored total matches the bytes received
    // either way.
    std::int64_t const total = declared.value_or(written);
    auto const zip_text = path_text(zip_path);
    return host.db().call([&](sqlite3* conn) {
        return files_repo::store_download(conn, order_id, cart, written, total, zip_text);
    });
}

}  // namespace nk::download::archive_download
