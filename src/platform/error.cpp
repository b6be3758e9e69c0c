/*
 * Builds the backend's errors and turns them into the texts other layers need: a stable code, a
 * Polish display message, a debug form and a JSON record. The constructor is private, so new
 * errors come from the named factories, which pair each kind with the payload it carries. The
 * readers switch on that kind to decide how the payload is shown, so a new kind needs a factory
 * and a case in each switch.
 */
#include "platform/error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nk {

AppError AppError::api(std::string text) {
    return {Kind::Api, std::move(text)};
}
AppError AppError::auth_expired() {
    return {Kind::AuthExpired, {}};
}
// The text stays empty; the wait travels only as a number.
AppError AppError::throttled(std::uint64_t secs) {
    return {Kind::Throttled, {}, secs};
}
AppError AppError::terminal(std::string text) {
    return {Kind::Terminal, std::move(text)};
}
AppError AppError::http(std::string cause) {
    return {Kind::Http, std::move(cause)};
}
AppError AppError::db(std::string cause) {
    return {Kind::Db, std::move(cause)};
}
AppError AppError::io(std::string cause) {
    return {Kind::Io, std::move(cause)};
}
AppError AppError::folder_unavailable(std::string path) {
    return {Kind::FolderUnavailable, std::move(path)};
}
AppError AppError::other(std::string text) {
    return {Kind::Other, std::move(text)};
}
AppError AppError::print_service_stopped() {
    return {Kind::PrintServiceStopped, {}};
}
AppError AppError::print_service_not_responding() {
    return {Kind::PrintServiceNotResponding, {}};
}

// The views point at string literals, so they stay valid after the error is gone.
std::string_view AppError::code() const {
    switch (kind_) {
        case Kind::Api:
            return "api";
        case Kind::AuthExpired:
            return "auth_expired";
        case Kind::Throttled:
            return "throttled";
        case Kind::Terminal:
            return "terminal";
        case Kind::Http:
            return "http";
        case Kind::Db:
            return "db";
        case Kind::Io:
            return "io";
        case Kind::FolderUnavailable:
            return "folder_unavailable";
        case Kind::Other:
            return "other";
        case Kind::PrintServiceStopped:
            return "print_service_stopped";
        case Kind::PrintServiceNotResponding:
            return "print_service_not_responding";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // with switch warnings can point out a kind left without a case.
    return "other";
}

// Three kinds show their text unchanged, others put a prefix before it, and the rest use a fixed
// sentence. An Io error with "a.txt: No such file or directory" reads "Błąd pliku: a.txt: No such
// file or directory". The wait of a throttled error is not in the sentence.
std::string AppError::message() const {
    switch (kind_) {
        case Kind::Api:
        case Kind::Terminal:
        case Kind::Other:
            return text_;
        case Kind::AuthExpired:
            return "Sesja wygasła. Zaloguj się ponownie.";
        case Kind::Throttled:
            return "Limit prób pobierania tego pliku został przekroczony.";
        case Kind::Http:
            return "Błąd połączenia: " + text_;
        case Kind::Db:
            return "Błąd bazy danych: " + text_;
        case Kind::Io:
            return "Błąd pliku: " + text_;
        case Kind::FolderUnavailable:
            return "Folder pobierania jest niedostępny: " + text_;
        case Kind::PrintServiceStopped:
            return "Usługa drukowania CUPS nie działa — uruchom ją, aby drukować karty.";
        case Kind::PrintServiceNotResponding:
            return "Usługa drukowania CUPS nie odpowiada — uruchom ją ponownie.";
    }
    return text_;
}

std::optional<std::string> AppError::cause() const {
    // The text of FolderUnavailable is a path, not a wrapped error, so it is left out.
    if (kind_ == Kind::Http || kind_ == Kind::Db || kind_ == Kind::Io) return text_;
    return std::nullopt;
}

std::string AppError::debug() const {
    switch (kind_) {
        case Kind::Api:
            // The {:?} format quotes and escapes the text, so a line break inside it shows as \n
            // and the output stays on one line.
            return fmt::format("Api({:?})", text_);
        case Kind::AuthExpired:
            return "AuthExpired";
        case Kind::Throttled:
            // Doubled braces print as single ones: 30 gives "Throttled { retry_after_secs: 30 }".
            return fmt::format("Throttled {{ retry_after_secs: {} }}", retry_after_secs_);
        case Kind::Terminal:
            return fmt::format("Terminal({:?})", text_);
        case Kind::Http:
            return fmt::format("Http({:?})", text_);
        case Kind::Db:
            return fmt::format("Db({:?})", text_);
        case Kind::Io:
            return fmt::format("Io({:?})", text_);
        case Kind::FolderUnavailable:
            return fmt::format("FolderUnavailable({:?})", text_);
        case Kind::Other:
            return fmt::format("Other({:?})", text_);
        case Kind::PrintServiceStopped:
            return "PrintServiceStopped";
        case Kind::PrintServiceNotResponding:
            return "PrintServiceNotResponding";
    }
    return text_;
}

// The ordered JSON type keeps insertion order, so code comes first, then message, then retryAfter.
nlohmann::ordered_json AppError::to_record() const {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["code"] = std::string(code());
    record["message"] = message();
    // Decided by kind, not by value: a wait of 0 is still written.
    if (kind_ == Kind::Throttled) record["retryAfter"] = retry_after_secs_;
    return record;
}

}  // namespace nk
