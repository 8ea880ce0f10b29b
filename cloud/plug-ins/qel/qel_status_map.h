// Mapping of transport, HTTP and store outcomes to host status codes. The
// status decides whether a request is retried and in which class, and it is
// what every store operation answers.
#pragma once

// A libcurl result (CURLcode) to a host status.
int mapCurlCode(int result);

// An HTTP status of a response to a host status.
int mapHttpStatus(long status);

// The code of an Atmos error document to a host status.
int mapAtmosErrorCode(int code);
