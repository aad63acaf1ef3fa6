#pragma once

#include <string>
#include <vector>

#include "registry/device_entry.h"

// Whether a device reached what the run was for, the goal of batch
// `goalBatch` (0: no batch had one): "ok" (read, or updated and back),
// "failed", or "skipped" (read, but left out of the goal's batch: its
// platform is not the image's).
const char* outcomeOf(const DeviceFields& fields, int goalBatch);

// One line of the tool's standard output: a JSON object with ip, sn, mac,
// model, version, status (the Russian text the window shows), state (its
// stable English key, stateKey()), outcome, image_sha256 (the SHA-256 of
// the image an update sent, empty otherwise) and credential (the number of
// the credential list's pair that the camera accepted, 0 for the row's own,
// null while none was), in that order, and for an update settings_changed
// (the LAN settings' keys its camera came back with changed, a list, empty
// when kept), and the line's end. Never a login or a password.
// Text from the camera that is not UTF-8 is replaced, never passed on.
std::string deviceRecord(const DeviceFields& fields, const char* outcome,
                         const std::string& imageSha256, bool update = false);

// One line for the end of a run: how many records have each state, most
// first, ties by key: "ready: 34, auth-failed: 1, unreachable: 1".
std::string stateTally(const std::vector<DeviceState>& states);
