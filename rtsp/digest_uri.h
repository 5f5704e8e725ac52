// Whether the uri of a digest Authorization header names the resource of
// the request it came with (RFC 2617 3.2.2.5).
#pragma once

// Compares `uri` (the header's uri parameter) with `url` (the request
// line's URL), both zero-terminated. The scheme and host ("rtsp://host:port")
// are not compared, as clients reach the camera by different names; the
// paths must be equal once a trailing '/' and a final "trackID=<n>" segment
// are taken off either side, so a uri computed for the stream's base URL
// serves its track URLs and the other way round. "*" matches only "*".
// Returns true when they name the same resource.
bool digestUriMatches(const char* uri, const char* url);

