#pragma once
// How the account records read from and write to JSON (the users file).
#include <map>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "user/user_store.hpp"

namespace tavik {

struct UserFile {
    uint32_t version = 2;
    std::vector<StoredUser> users;
};

constexpr auto json_record(const PasswordHash*) {
    return json::record("PasswordHash", json::field<&PasswordHash::algo>("algo"),
                        json::field<&PasswordHash::iterations>("iterations"), json::field<&PasswordHash::salt>("salt"),
                        json::field<&PasswordHash::hash>("hash"));
}

constexpr auto json_record(const Totp*) {
    return json::record("Totp", json::field<&Totp::enabled>("enabled"),
                        json::field<&Totp::secret_base32>("secretBase32"), json::field<&Totp::skew>("skew"),
                        json::field<&Totp::recovery_codes_sha256>("recoveryCodesSha256"));
}

constexpr auto json_record(const StoredUser*) {
    return json::record("StoredUser", json::field<&StoredUser::id>("id"),
                        json::field<&StoredUser::username>("username"), json::field<&StoredUser::name>("name"),
                        json::field<&StoredUser::role>("role"), json::field<&StoredUser::enabled>("enabled"),
                        json::field<&StoredUser::one_time_password>("oneTimePassword"),
                        json::field<&StoredUser::created_at>("createdAt"),
                        json::field<&StoredUser::password_updated_at>("passwordUpdatedAt"),
                        json::field<&StoredUser::password_hash>("passwordHash"),
                        json::field<&StoredUser::legacy_sha256>("legacySha256"),
                        json::field<&StoredUser::totp>("totp"),
                        json::field<&StoredUser::dashboards>("dashboards", json::kOmitNone));
}

constexpr auto json_record(const UserFile*) {
    return json::record("UserFile", json::field<&UserFile::version>("version"),
                        json::field<&UserFile::users>("users"));
}

constexpr auto json_record(const LegacyUserData*) {
    return json::record("LegacyUserData", json::field<&LegacyUserData::password>("password"),
                        json::field<&LegacyUserData::name>("name"),
                        json::field<&LegacyUserData::one_time_password>("oneTimePassword"));
}

}  // namespace tavik
