// The error catalogue of the whole server: every error any handler can answer.
// One code can stand for several situations; clients tell them apart by status
// and message.
#pragma once

#include <string_view>

#include "api/envelope.h"

namespace mirvado::api::errs {

inline const apiErr kServerError{500, "SERVER_ERROR", "Something went wrong on the server."};
inline const apiErr kInvalidSession{401, "INVALID_SESSION",
                                    "You are signed out on this device. Please sign in again."};
inline const apiErr kUnknownEndpoint{404, "NOT_FOUND", "Unknown endpoint."};
inline const apiErr kTitleGone{404, "NOT_FOUND", "This title is no longer in the library."};
inline const apiErr kInvalidCredentials{401, "INVALID_CREDENTIALS",
                                        "Incorrect username or password."};
inline const apiErr kInvalidRegistration{
    422, "INVALID_INPUT",
    "Enter your name, a valid email and a password of at least 6 characters."};
inline const apiErr kEmailTaken{409, "EMAIL_TAKEN", "An account with this email already exists."};
inline const apiErr kRegistrationClosed{403, "REGISTRATION_CLOSED",
                                        "Accounts are created by the server administrator."};
inline const apiErr kInvalidDevice{422, "INVALID_DEVICE", "Missing device information."};
inline const apiErr kWrongPassword{403, "WRONG_PASSWORD", "The password is not correct."};
inline const apiErr kLastAdminSelf{
    403, "LAST_ADMIN",
    "The only administrator cannot be deleted. Create another administrator first."};
inline const apiErr kLastAdmin{403, "LAST_ADMIN", "The only administrator cannot be deleted."};
inline const apiErr kMissingQuery{400, "MISSING_QUERY", "Type something to search."};
inline const apiErr kEpisodeNotFound{404, "EPISODE_NOT_FOUND", "This series has no episodes yet."};
inline const apiErr kVideoNotFound{404, "VIDEO_NOT_FOUND", "This file is no longer available."};
inline const apiErr kInvalidName{422, "INVALID_NAME", "Give the profile a name (up to 30 letters)."};
inline const apiErr kTooManyProfiles{409, "TOO_MANY_PROFILES",
                                     "An account can have up to 5 profiles."};
inline const apiErr kMainProfile{422, "MAIN_PROFILE", "The main profile cannot be deleted."};
inline const apiErr kTooManyAttempts{429, "TOO_MANY_ATTEMPTS",
                                     "Too many wrong codes. Please wait 10 minutes and try again."};
inline const apiErr kCodeUnknown{
    404, "INVALID_CODE",
    "This code is wrong or has expired. Check the code on your TV and try again."};
inline const apiErr kCodeUsed{409, "INVALID_CODE", "This code has already been used."};
inline const apiErr kCodeMalformed{422, "INVALID_CODE", "Enter the 6-digit code shown on your TV."};
inline const apiErr kAlreadySetUp{409, "ALREADY_SET_UP", "This server is already set up."};
inline const apiErr kSetupInput{422, "INVALID_INPUT",
                                "Choose a username and a password of at least 6 characters."};
inline const apiErr kNotAdminSignIn{403, "NOT_ADMIN",
                                    "Only administrators can open the server panel."};
inline const apiErr kNotAdmin{401, "NOT_ADMIN", "Please sign in as an administrator."};
inline const apiErr kInvalidKind{422, "INVALID_KIND", "Choose Movies, Series or Music."};
inline const apiErr kInvalidLibraryPath{422, "INVALID_PATH",
                                        "This folder does not exist or cannot be read."};
inline const apiErr kUsernameTaken{409, "USERNAME_TAKEN", "This username is already used."};
inline const apiErr kPasswordShort{422, "INVALID_INPUT",
                                   "The password needs at least 6 characters."};
// Every bcrypt computation runs on a small pool of its own; when it has no room the
// request is refused at once rather than tying up a handler worker in a queue.
inline const apiErr kServerBusy{503, "SERVER_BUSY",
                                "The server is busy. Please try again in a moment."};
inline const apiErr kBrowsePath{422, "INVALID_PATH", "This folder cannot be opened."};

// DEVICE_IN_USE names the device that holds the account's slot of a device type:
// `label` is the type's label ("phone", "TV", ...), `deviceType` its key.
apiErr deviceInUse(std::string_view deviceType, std::string_view label,
                   std::string_view deviceName);

}  // namespace mirvado::api::errs
