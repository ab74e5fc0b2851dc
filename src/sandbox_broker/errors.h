// Error codes of orvik-sandbox-broker, the error-line texts and exit codes.
// Every operation reports one of these codes through the shared result types.
#pragma once

#include <string_view>

#include <orvik/common/result.h>

namespace orvik::broker {

// One failure cause, an ASCII UPPER_SNAKE word; always one of the constants below.
using ErrorCode = orvik::ErrorCode;
using Status = orvik::Status<ErrorCode>;
// Fixes the error type of the shared Result to ErrorCode, so a broker operation names only its
// value type.
template <class T>
using Result = orvik::Result<T, ErrorCode>;

// ---- request line and secret frame ------------------------------------------
inline constexpr ErrorCode REQUEST_MISSING{"REQUEST_MISSING"};
// The text of each constant is its own name. The word after ERROR_LINE_PREFIX on the error line
// therefore reads the same as the constant in the code; for example, REQUEST_TOO_LARGE is written
// as "ORVIK-MCP-BROKER/2 ERROR REQUEST_TOO_LARGE" followed by a line feed.
inline constexpr ErrorCode REQUEST_TOO_LARGE{"REQUEST_TOO_LARGE"};
inline constexpr ErrorCode REQUEST_READ_FAILED{"REQUEST_READ_FAILED"};
inline constexpr ErrorCode REQUEST_INVALID_JSON{"REQUEST_INVALID_JSON"};
inline constexpr ErrorCode SECRET_FRAME_HEADER{"SECRET_FRAME_HEADER"};
inline constexpr ErrorCode SECRET_FRAME_SIZE{"SECRET_FRAME_SIZE"};
inline constexpr ErrorCode SECRET_FRAME_TRUNCATED{"SECRET_FRAME_TRUNCATED"};
inline constexpr ErrorCode SECRET_FRAME_INVALID{"SECRET_FRAME_INVALID"};
inline constexpr ErrorCode SECRET_POLICY_REJECTED{"SECRET_POLICY_REJECTED"};

// ---- request validation -------------------------------------------------------
inline constexpr ErrorCode INVALID_REQUEST{"INVALID_REQUEST"};

// ---- grant ledger, access grants and recovery --------------------------------
inline constexpr ErrorCode GRANT_LEDGER_LOCK_FAILED{"GRANT_LEDGER_LOCK_FAILED"};
// By the rule on ErrorCode, any code used is one of these constants. A new failure cause means a
// new constant here, whose text is its name and is an ASCII UPPER_SNAKE word.
inline constexpr ErrorCode GRANT_LEDGER_LOCK_TIMEOUT{"GRANT_LEDGER_LOCK_TIMEOUT"};
inline constexpr ErrorCode GRANT_LEDGER_ROOT_UNAVAILABLE{"GRANT_LEDGER_ROOT_UNAVAILABLE"};
inline constexpr ErrorCode GRANT_LEDGER_ROOT_REDIRECTED{"GRANT_LEDGER_ROOT_REDIRECTED"};
inline constexpr ErrorCode GRANT_LEDGER_READ_FAILED{"GRANT_LEDGER_READ_FAILED"};
inline constexpr ErrorCode GRANT_LEDGER_TOO_LARGE{"GRANT_LEDGER_TOO_LARGE"};
inline constexpr ErrorCode GRANT_LEDGER_INVALID{"GRANT_LEDGER_INVALID"};
inline constexpr ErrorCode GRANT_LEDGER_ENCODE_FAILED{"GRANT_LEDGER_ENCODE_FAILED"};
inline constexpr ErrorCode GRANT_LEDGER_WRITE_FAILED{"GRANT_LEDGER_WRITE_FAILED"};
inline constexpr ErrorCode GRANT_LEDGER_COMMIT_FAILED{"GRANT_LEDGER_COMMIT_FAILED"};
inline constexpr ErrorCode ROOT_DACL_READ_FAILED{"ROOT_DACL_READ_FAILED"};
inline constexpr ErrorCode ROOT_DACL_UPDATE_FAILED{"ROOT_DACL_UPDATE_FAILED"};
inline constexpr ErrorCode ROOT_DACL_WRITE_FAILED{"ROOT_DACL_WRITE_FAILED"};
inline constexpr ErrorCode STALE_GRANT_RECOVERY_FAILED{"STALE_GRANT_RECOVERY_FAILED"};

// ---- sandbox profile, job and child launch -------------------------------------
inline constexpr ErrorCode APPCONTAINER_CREATE_FAILED{"APPCONTAINER_CREATE_FAILED"};
// These texts share prefixes within a group, such as JOB_ and PIPE_, so codes on the error line
// sort together by prefix.
inline constexpr ErrorCode JOB_CREATE_FAILED{"JOB_CREATE_FAILED"};
inline constexpr ErrorCode JOB_LIMITS_FAILED{"JOB_LIMITS_FAILED"};
inline constexpr ErrorCode JOB_ASSIGN_FAILED{"JOB_ASSIGN_FAILED"};
inline constexpr ErrorCode JOB_TERMINATE_FAILED{"JOB_TERMINATE_FAILED"};
inline constexpr ErrorCode PIPE_CREATE_FAILED{"PIPE_CREATE_FAILED"};
inline constexpr ErrorCode PIPE_HANDLE_CONFIG_FAILED{"PIPE_HANDLE_CONFIG_FAILED"};
inline constexpr ErrorCode ATTRIBUTE_LIST_SIZE_FAILED{"ATTRIBUTE_LIST_SIZE_FAILED"};
inline constexpr ErrorCode ATTRIBUTE_LIST_INIT_FAILED{"ATTRIBUTE_LIST_INIT_FAILED"};
inline constexpr ErrorCode APPCONTAINER_CAPABILITIES_FAILED{"APPCONTAINER_CAPABILITIES_FAILED"};
inline constexpr ErrorCode PIPE_HANDLE_ALLOWLIST_FAILED{"PIPE_HANDLE_ALLOWLIST_FAILED"};
inline constexpr ErrorCode APPCONTAINER_SID_FORMAT_FAILED{"APPCONTAINER_SID_FORMAT_FAILED"};
inline constexpr ErrorCode APPCONTAINER_FOLDER_UNAVAILABLE{"APPCONTAINER_FOLDER_UNAVAILABLE"};
inline constexpr ErrorCode APPCONTAINER_FOLDER_INVALID{"APPCONTAINER_FOLDER_INVALID"};
inline constexpr ErrorCode APPCONTAINER_TEMP_UNAVAILABLE{"APPCONTAINER_TEMP_UNAVAILABLE"};
inline constexpr ErrorCode EXECUTABLE_PATH_INVALID{"EXECUTABLE_PATH_INVALID"};
inline constexpr ErrorCode CHILD_CREATE_FAILED{"CHILD_CREATE_FAILED"};
inline constexpr ErrorCode CHILD_RESUME_FAILED{"CHILD_RESUME_FAILED"};

// ---- tool-server relay ---------------------------------------------------------
inline constexpr ErrorCode BROKER_OUTPUT_FAILED{"BROKER_OUTPUT_FAILED"};
inline constexpr ErrorCode CHILD_WAIT_FAILED{"CHILD_WAIT_FAILED"};
inline constexpr ErrorCode CHILD_OUTPUT_PUMP_FAILED{"CHILD_OUTPUT_PUMP_FAILED"};
inline constexpr ErrorCode CHILD_STDERR_READ_FAILED{"CHILD_STDERR_READ_FAILED"};
inline constexpr ErrorCode BROKER_ERROR_OUTPUT_FAILED{"BROKER_ERROR_OUTPUT_FAILED"};

// ---- single-command mode -------------------------------------------------------
inline constexpr ErrorCode BROKER_RESULT_ENCODE_FAILED{"BROKER_RESULT_ENCODE_FAILED"};
inline constexpr ErrorCode CHILD_TERMINATION_WAIT_FAILED{"CHILD_TERMINATION_WAIT_FAILED"};
inline constexpr ErrorCode CHILD_EXIT_CODE_FAILED{"CHILD_EXIT_CODE_FAILED"};

// ---- lines and exit codes ------------------------------------------------------
// Every line the broker writes to standard error begins with this.
inline constexpr std::string_view BROKER_LINE_PREFIX = "ORVIK-MCP-BROKER/2 ";
// The error line: this, the code, one line feed.
inline constexpr std::string_view ERROR_LINE_PREFIX = "ORVIK-MCP-BROKER/2 ERROR ";

// Exit statuses are plain numbers kept apart from the text codes above: 0 for success, 1 for
// failure, and a separate value for usage.
inline constexpr int SUCCESS_EXIT_CODE = 0;
inline constexpr int FAILURE_EXIT_CODE = 1;
inline constexpr int USAGE_EXIT_CODE = 64;

}  // namespace orvik::broker
