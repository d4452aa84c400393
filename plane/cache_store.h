// The shared build cache's settings at start-up: the endpoint and bucket checked, the credentials
// read from the credentials file or the standard AWS variables.
#pragma once

#include <string_view>

#include "plane/records.h"
#include "plane/settings.h"
#include "platform/text/error.h"

namespace fx {

struct storeSetup {
  error err;
  bool fromEnvironment = false;  // the credentials came from the AWS_* variables
};

// Nothing to do while the endpoint is empty. Otherwise the endpoint must be an https URL (plain
// http only to the local machine) without credentials, query or fragment, the bucket must be set,
// and the credentials come from st.credentialsFile when it is set, else from AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN (through envFn). Error texts never hold a credential.
storeSetup resolveCacheStore(storeSettings& st, const envLookup& envFn);

// The keys of a credentials file in the AWS shared-credentials form: aws_access_key_id,
// aws_secret_access_key and aws_session_token from the [default] section, or from lines before any
// section. Blank lines and lines starting with '#' or ';' are passed over.
error parseStoreCredentials(std::string_view text, storeSettings& st);

}  // namespace fx
