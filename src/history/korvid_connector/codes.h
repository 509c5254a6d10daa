#pragma once
// Command codes and named values of the time-series protocol.
//
// Before login a connection speaks the login codes, after login the command codes, so
// the same number names different things in the two phases.
#include <cstdint>

namespace velmora::korvid_connector {

// Hello, sent as the type byte alone.
inline constexpr uint8_t GetProtocolVersion = 254;

// Login phase.
inline constexpr uint8_t LoginGetKeys = 0;
inline constexpr uint8_t LoginValidPass = 1;
inline constexpr uint8_t RestoreSession = 2;

// Command phase: the codes the client sends.
inline constexpr uint8_t BaseOpen = 2;
inline constexpr uint8_t BaseGetInfo = 3;
inline constexpr uint8_t BaseGetList = 4;  // the type byte alone
inline constexpr uint8_t SeriesGetAll = 11;
inline constexpr uint8_t SeriesGetInfo = 12;
inline constexpr uint8_t DateGetRangeDirection = 25;
inline constexpr uint8_t DataDeleteRows = 28;
inline constexpr uint8_t DataGetValueAtTime = 30;
inline constexpr uint8_t DataAddRows = 32;
inline constexpr uint8_t DataGetLastValue = 33;

// Command phase: codes of the protocol the client never sends.
inline constexpr uint8_t Disconnect = 0;
inline constexpr uint8_t BaseCreate = 1;
inline constexpr uint8_t BaseRemove = 5;
inline constexpr uint8_t BaseUpdate = 6;
inline constexpr uint8_t BaseClose = 7;
inline constexpr uint8_t SeriesCreate = 8;
inline constexpr uint8_t SeriesRemove = 9;
inline constexpr uint8_t SeriesUpdate = 10;
inline constexpr uint8_t UserGetList = 13;
inline constexpr uint8_t UserGetInfo = 14;
inline constexpr uint8_t UserCreate = 15;
inline constexpr uint8_t UserRemove = 16;
inline constexpr uint8_t UserUpdate = 17;
inline constexpr uint8_t PropsGetList = 18;
inline constexpr uint8_t PropsGetInfo = 19;
inline constexpr uint8_t PropsSet = 20;
inline constexpr uint8_t DataGetBoundary = 21;
inline constexpr uint8_t DataGetCP = 22;
inline constexpr uint8_t DataGetFromCP = 23;
inline constexpr uint8_t DateGetRangeFromCP = 24;
inline constexpr uint8_t DataAddRow = 26;
inline constexpr uint8_t DataDeleteRow = 27;
inline constexpr uint8_t DataAddRowCache = 29;
inline constexpr uint8_t DataMathFunc = 31;
inline constexpr uint8_t SeriesGetInfoById = 34;
inline constexpr uint8_t GetAddRowCacheErrors = 35;

// Directions of a ranged read.
inline constexpr uint8_t toMax = 1;
inline constexpr uint8_t toMin = 2;

// Retention types of a base or series.
inline constexpr uint8_t LoopInherit = 0;
inline constexpr uint8_t LoopNone = 1;
inline constexpr uint8_t LoopDuration = 2;

}  // namespace velmora::korvid_connector
