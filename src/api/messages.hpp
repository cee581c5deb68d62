/*
 * Constant texts that the resource operations return as errors or put in their answers, so the
 * same outcome reads alike for each resource.
 */
#pragma once
// The fixed texts of the API.
namespace lw::api::msg {

inline constexpr const char* kSuccess = "Success";
inline constexpr const char* kError = "Error";
inline constexpr const char* kRead = "Data berhasil diambil";
inline constexpr const char* kCreated = "Data berhasil ditambahkan";
inline constexpr const char* kUpdated = "Data berhasil diupdate";
inline constexpr const char* kDeleted = "Data berhasil dihapus";
// The read worked but gave no row, or a concurrent delete came first; a failed read statement
// gives kReadFailed instead.
inline constexpr const char* kNotFound = "Data tidak ditemukan";
inline constexpr const char* kReadFailed = "Gagal mengambil data";
inline constexpr const char* kCreateFailed = "Data gagal ditambahkan";
// Also the result of an update with no set field under EmptyUpdate::kFails.
inline constexpr const char* kUpdateFailed = "Data gagal diupdate";
inline constexpr const char* kDeleteFailed = "Data gagal dihapus";
inline constexpr const char* kInvalidId = "Invalid ID format";
inline constexpr const char* kInvalidFormat = "Invalid format";
inline constexpr const char* kTransactionFailed = "Transaction failed";

}  // namespace lw::api::msg
