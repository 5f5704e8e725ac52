// app/ layer: start-up and the main loop, the top of the house; it may use
// every layer below and nothing uses it.
//
// Start-up and the main loop of the server process.
#pragma once

// Channel play state, session locks, the library queues and the second
// status-block attachment. 0 on success or when already done, -1 when the
// status-block attachment fails.
int rtspsvr_init();

// One pass of the main loop: stop condition, liveness tick, socket upkeep,
// select() over the inbox and sockets (and the connections whose buffered
// requests wait for room for their responses), inbox, intake, receiver
// reports, requests.
void mainLoopPass();

// Runs mainLoopPass() for ever.
[[noreturn]] void mainLoop();
