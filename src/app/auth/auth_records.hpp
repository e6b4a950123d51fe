/*
 * Ties JSON member names to the members of the login and users request structs, as constant data
 * instead of hand-written parsing. The json_record overloads take an unnamed pointer to their
 * struct, so the pointer's type alone selects the record and its value is not used. The string
 * given to a field is the name on the wire, so changing it changes what clients must send.
 */
#pragma once
// How the request bodies of the login and users routes read from JSON.
#include "auth/login_api.hpp"
#include "auth/users_api.hpp"
#include "json/record.hpp"

namespace tavik {

constexpr auto json_record(const LoginRequest*) {
    return json::record("LoginRequest", json::field<&LoginRequest::username>("username"),
                        json::field<&LoginRequest::password>("password"));
}
constexpr auto json_record(const TotpRequest*) {
    return json::record("TotpRequest", json::field<&TotpRequest::username>("username"),
                        json::field<&TotpRequest::password>("password"), json::field<&TotpRequest::code>("code"));
}
constexpr auto json_record(const TotpSetupRequest*) {
    return json::record("TotpSetupRequest", json::field<&TotpSetupRequest::username>("username"),
                        json::field<&TotpSetupRequest::password>("password"),
                        json::field<&TotpSetupRequest::code>("code"));
}
constexpr auto json_record(const TotpDisableRequest*) {
    return json::record("TotpDisableRequest", json::field<&TotpDisableRequest::username>("username"),
                        json::field<&TotpDisableRequest::password>("password"),
                        json::field<&TotpDisableRequest::code>("code"));
}
// The wire name of new_password is camel case, "newPassword", unlike the member; the current
// password and the TOTP code are read from the same body.
constexpr auto json_record(const PasswordChangeRequest*) {
    return json::record("PasswordChangeRequest", json::field<&PasswordChangeRequest::username>("username"),
                        json::field<&PasswordChangeRequest::password>("password"),
                        json::field<&PasswordChangeRequest::new_password>("newPassword"),
                        json::field<&PasswordChangeRequest::code>("code"));
}
// One account of a users update. Only one_time_password has a wire name that differs from its
// member, "oneTimePassword".
constexpr auto json_record(const IncomingUser*) {
    return json::record("IncomingUser", json::field<&IncomingUser::id>("id"),
                        json::field<&IncomingUser::username>("username"),
                        json::field<&IncomingUser::password>("password"), json::field<&IncomingUser::name>("name"),
                        json::field<&IncomingUser::role>("role"), json::field<&IncomingUser::enabled>("enabled"),
                        json::field<&IncomingUser::one_time_password>("oneTimePassword"),
                        json::field<&IncomingUser::dashboards>("dashboards"));
}
constexpr auto json_record(const IncomingUsersRequest*) {
    return json::record("IncomingUsersRequest", json::field<&IncomingUsersRequest::users>("users"),
                        json::field<&IncomingUsersRequest::version>("version"));
}

}  // namespace tavik
