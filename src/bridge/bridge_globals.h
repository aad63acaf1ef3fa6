#pragma once

// Sets up libcurl for the whole process. curl_global_init is not safe to race
// with other threads, so the program's main calls this first thing, and
// every test before any thread starts; later calls do nothing.
void initBridgeGlobals();
