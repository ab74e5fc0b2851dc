// Sandbox profiles, the counterpart of AppContainer profiles.
//
// A profile is a distinct identity: a folder in a per-user profile store, a SID
// text "S-1-15-2-..." derived from the profile name, and a user and group id
// derived from that SID in the range this broker may give (identity.h). The
// child of a profile runs under that id, so access-control entries for the id
// are grants for the profile alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <orvik/common/result.h>
#include <orvik/platform/fs.h>

namespace orvik::platform::sandbox {

struct AppContainerSid {
    std::string text;       // "S-1-15-2-" and seven decimal sub-authorities
    std::uint32_t uid = 0;  // the identity the child runs as
    std::uint32_t gid = 0;
    bool valid() const noexcept { return uid != 0; }
};

// DeriveAppContainerSidFromAppContainerName: a pure function of the name.
// Names are 1 to 64 characters of A-Z, a-z, 0-9, ".", "-" and "_", and not "."
// or ".." (the name also names the profile's folder).
std::optional<AppContainerSid> derive_app_container_sid(std::string_view name);

// ConvertSidToStringSidW.
std::optional<std::string> convert_sid_to_string(const AppContainerSid& sid);

// The per-user profile store: LOCALAPPDATA, else XDG_DATA_HOME, else
// HOME/.local/share, joined with "AppContainerProfiles".
std::optional<std::string> profile_store_dir();

// CreateAppContainerProfile with no capabilities. An existing profile of that
// name is refused (AlreadyExists), so is an id already taken by another profile
// of the store, and so is every name when this broker has no ids to give.
Result<AppContainerSid> create_app_container_profile(std::string_view name, std::string_view display_name,
                                                     std::string_view description);

// DeleteAppContainerProfile: removes the profile's folder with everything the
// sandbox left in it. A profile that does not exist is no failure.
Status delete_app_container_profile(std::string_view name);

// GetAppContainerFolderPath: the profile's own folder, writable by the profile.
std::optional<std::string> get_app_container_folder_path(std::string_view sid_text);

// Gives a folder the sandbox made for a profile (its Temp) to the profile's id.
Status give_to_profile(const std::string& path, const AppContainerSid& sid);

}  // namespace orvik::platform::sandbox
