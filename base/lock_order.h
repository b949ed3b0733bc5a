// SPDX-License-Identifier: MIT
// Every lock of the library, in the order they are taken: a thread that holds a lock takes
// only locks further down this table, never one above it. Platform locks come last; the
// backends never call back into the core while they hold one.
//
//  #  lock                         kind       where                          held across waits
//  1  device management lock       Mutex      transport/device_records.cpp   yes: detections,
//     (detections, opening and closing the transport; never host code)       teardowns, joins
//  2  slot store (the holder of    gate       PlatOpenSlotStore ..           yes: one slot
//     the store, between Open and Close)      PlatCloseSlotStore             assignment
//  3  stop-event lock              std::mutex api/stop_events.cpp            no
//  4  device lookup lock           SpinLock   transport/device_records.cpp   no
//     (device list, slot table, record references)
//  5  byte queue consumer locks    Mutex      transport/byte_queue.cpp       no
//     (one of 16, by the queue's address)
//  6  gone boxes' outboxes         SpinLock   transport/device_events.cpp    no; their
//     (the list, and their releases)                                         releases post
//  7  outbox lock (per device)     SpinLock   decode/event_outbox.h          no; it posts
//                                                                            window messages
//  8  hand-over lock (the order    SpinLock   decode/event_outbox.cpp        no; batches
//     of batches, the in-hand list)                                          post under it
//  9  retired decode buffers       SpinLock   transport/retired_decode_buffers.cpp   no
//  --- platform (posix and sim) ---
// 10  simulated boxes              std::mutex platform/sim/sim_state.cpp     no
// 11  hidraw report sorter         std::mutex platform/posix/hidraw/hidraw_demux.cpp
//                                                                            no; reads a node
// 12  hidraw shared files          std::mutex platform/posix/hidraw/hid_hidraw.cpp
//     (a read handle on its write handle's file; opens and closes only)      no; polls, dups
//                                                                            and drains a node
// 13  hot-plug monitor             std::mutex platform/posix/hidraw/hotplug_netlink.cpp  no
// 14  message pump                 std::mutex platform/posix/window_table.h  no
// 15  named events                 std::mutex platform/posix/event.cpp       no
// 16  event change (per event)     std::mutex platform/posix/event.cpp       no
// 17  event watches (blocked       std::mutex platform/posix/event_watch.cpp no; sets a
//     hidraw reads)                                                          flag, writes
// 18  thread gate (per thread:     std::mutex platform/posix/thread.cpp      no; a join
//     its start and its end)                                                 waits on its
//                                                                            condition
// 19  handle table                 std::mutex platform/posix/handle_table.cpp  no
// 20  slot store holder word       std::mutex platform/posix/slot_store.cpp  no
//  --- platform (win32) ---
// 21  threads never resumed        SRWLOCK    platform/win32/thread.cpp      no; a few stores
//
// Locks 3 to 5 and 9 are never held two at a time, nor are 11 and 12; 6, 7 and 8 nest in that
// order. Beside lock 21 the win32 backend holds no lock of its own: its events, threads,
// windows and transfers are the system's objects, which serialise themselves, and its slot
// store is a registry key that excludes no one.
// A section that can wait takes a Mutex, one that never waits a SpinLock (see their headers).
#ifndef LINEBOX_BASE_LOCK_ORDER_H
#define LINEBOX_BASE_LOCK_ORDER_H
#endif  // LINEBOX_BASE_LOCK_ORDER_H
