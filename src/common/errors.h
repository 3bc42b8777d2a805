/*
 * Declares the error constants as extern objects, so every translation unit refers to one instance
 * of each and an address identifies the value. An Error built from a constant gives that address
 * back through Prj(), also after Wrap has put context in front, which is why a copied PrjError
 * with equal fields does not stand in for the table's own object. AllErrors() lists pointers to
 * the same instances; its order follows the declarations below, so adding, moving or removing one
 * means changing that list too, and the count of 140 that the test expects.
 */
#pragma once
// The fixed table of error values that the server reports. Each value is one
// constant instance; operations return it as it is and callers test identity
// (`err.Is(BaseNotFound)`) or its code (`err.Prj()->Code`).

#include <span>

#include "common/error.h"

namespace vel::errs {

// Bases: 10001 to 10018 and 100019 to 100022
extern const PrjError BaseNotFound;
// The 22 values of this group fill both ranges with no code left over: 18 codes from 10001 to
// 10018 and 4 from 100019 to 100022.
extern const PrjError BaseInUsed;
extern const PrjError BaseNoFreeDiskSpace;
extern const PrjError BaseInvalidPath;
extern const PrjError BaseCannotByMoved;
extern const PrjError BaseAlreadyExist;
extern const PrjError BaseAlreadyConnect;
extern const PrjError BaseIdNotFound;
extern const PrjError BaseNotOpened;
// Its message is the same as that of IncorrectBaseName, but the two have different codes and
// identities, so a caller that compares message text cannot tell them apart.
extern const PrjError BaseIncorrectName;
extern const PrjError BaseIncorrectId;
extern const PrjError BaseCorrupted;
extern const PrjError BaseIncorrectSize;
extern const PrjError BaseUnknownFormat;
extern const PrjError BaseIndexCorrupted;
extern const PrjError BaseBlockDataCorrupt;
extern const PrjError BaseIdBusy;
extern const PrjError BaseIncorrectIndexCacheSize;
// Its code is 100019, with six digits, so the codes of this group are not one unbroken run and a
// range test from 10001 to 10022 would miss it.
extern const PrjError BaseBusy;
extern const PrjError BaseFilesAlreadyExist;
extern const PrjError BaseInstanceNotFound;
extern const PrjError BaseOldFormat;

// Request parameters and server properties: 11001 to 11057 and 110011
extern const PrjError BadPacket;
extern const PrjError IncorrectBaseName;
extern const PrjError IncorrectNewBaseProperties;
extern const PrjError IncorrectParamValue;
extern const PrjError IncorrectParamValueType;
extern const PrjError IncorrectParamTime;
extern const PrjError IncorrectParamQuality;
extern const PrjError IncorrectParamCP;
extern const PrjError IncorrectParamTimeMin;
// Carries code 110011, outside the run from 11001 to 11057, so code that sorts or filters by
// number has to treat it apart from its neighbours.
extern const PrjError IncorrectParamTimeMax;
extern const PrjError IncorrectParamAlgorithms;
extern const PrjError IncorrectParamLogin;
extern const PrjError IncorrectSendAuthorizationCode;
extern const PrjError IncorrectSeriesId;
extern const PrjError IncorrectSeriesIdExist;
extern const PrjError IncorrectSeriesName;
extern const PrjError IncorrectNewSeriesPropertes;
extern const PrjError IncorrectNewSeriesName;
extern const PrjError IncorrectNewSeriesType;
// A separate value from SeriesNotFound: Is() with one does not match an Error holding the other,
// so a caller that accepts either must test both.
extern const PrjError IncorrectSeriesNotFound;
extern const PrjError IncorrectSeriesList;
extern const PrjError IncorrectNewSeriesId;
extern const PrjError IncorrectPropIpAddres;
extern const PrjError IncorrectPropIpPort;
extern const PrjError IncorrectPropDbPath;
extern const PrjError IncorrectPropCPU;
extern const PrjError IncorrectPropReadCacheSize;
extern const PrjError IncorrectPropLoopingType;
extern const PrjError IncorrectPropLoopingDuration;
extern const PrjError IncorrectPropInst;
extern const PrjError IncorrectAutoRepair;
extern const PrjError IncorrectSearchString;
extern const PrjError IncorrectBaseStatus;
extern const PrjError IncorrectBaseTransitValueKey;
extern const PrjError IncorrectBaseTransitValue;
extern const PrjError IncorrectPacketId;
// The 37 values of this group share the 58 codes of its two ranges, so there are gaps and a code
// cannot be worked out from a value's position here.
extern const PrjError RequestNotFound;

// Users and logins: 13000 to 13016 and 130010
extern const PrjError IncorrectUserNotFound;
extern const PrjError IncorrectLogin;
extern const PrjError IncorrectLoginOrPassword;
extern const PrjError IncorrectLoginLength;
extern const PrjError ErrorCantRemoveUser;
extern const PrjError IncorrectAccesDenied;
extern const PrjError IncorrectPassword;
extern const PrjError IncorrectTokenLength;
extern const PrjError IncorrectTokenAlreadyUsed;
extern const PrjError IncorrectUserInst;
extern const PrjError IncorrectUserToken;
extern const PrjError IncorrectUserExist;
extern const PrjError UserCanNotByChanged;

// Rows and reads: 14000 to 14011 and 140012 to 140013
extern const PrjError DataRecNotFound;
extern const PrjError DataBadValueFormat;
extern const PrjError DataContextDone;
extern const PrjError DataIncorrectLimit;
extern const PrjError DataIncorrectCP;
extern const PrjError DataIncorrectDirection;
extern const PrjError DataTimeout;
extern const PrjError DataInvalidTimeDiapason;
extern const PrjError DataInvalidTimeBlockId;
extern const PrjError DataInsertDataOutDiapason;
extern const PrjError DataClassMissMatch;
extern const PrjError DataNextDataIndex;
// Code 140012; its message is Russian text with non-ASCII letters, so in UTF-8 its byte length and
// character count differ and a cut at a byte position may split a letter.
extern const PrjError DataBadBlobFormat;
extern const PrjError DataEmptyData;

// Tasks and schedules: 15020 to 15048
extern const PrjError IncorrectParamTaskId;
extern const PrjError IncorrectParamTaskName;
extern const PrjError IncorrectTaskNotFound;
extern const PrjError IncorrectTaskType;
extern const PrjError IncorrectTaskState;
extern const PrjError IncorrectTaskParameters;
extern const PrjError IncorrectTaskInst;
extern const PrjError IncorrectTaskBackupName;
extern const PrjError IncorrectTaskBackupPath;
extern const PrjError IncorrectTaskBackupSeriesList;
extern const PrjError IncorrectDeleteNotStopTask;
extern const PrjError IncorrectTaskExist;
extern const PrjError IncorrectTaskNotLoaded;
extern const PrjError IncorrectScheduleParamTaskId;
extern const PrjError IncorrectScheduleExist;
extern const PrjError IncorrectScheduleTaskNotFound;
extern const PrjError IncorrectScheduleDeleteNotStopTask;
extern const PrjError IncorrectParamScheduleName;
extern const PrjError IncorrectParamScheduleStartTime;
extern const PrjError IncorrectParamScheduleRetryCount;
extern const PrjError IncorrectParamScheduleInterval;
extern const PrjError IncorrectParamScheduleJobType;

// Series: 16000 to 16020
extern const PrjError MapSeriesDataBroken;
extern const PrjError SeriesIdNotFound;
extern const PrjError SeriesIndexNotFound;
extern const PrjError SeriesIncorrectName;
extern const PrjError SeriesIncorrectType;
extern const PrjError SeriesIncorrectTimeMode;
extern const PrjError SeriesNotFound;
extern const PrjError IncorrectSeriesTransitValueKey;
extern const PrjError IncorrectSeriesTransitValue;
extern const PrjError IncorrectSetSeriesTransitValue;
extern const PrjError IncorrectInvalidSeriesClass;
extern const PrjError IncorrectSeriesFormat;
extern const PrjError SeriesInvalidId;
extern const PrjError IncorrectSeriesEmptyData;

// TCP sessions: 17001 and 17002
extern const PrjError TcpInvalidSession;
extern const PrjError TcpInvalidSessionBusy;

// Tag groups: 18000 to 18007
extern const PrjError GroupInvalidGroupInstData;
extern const PrjError GroupInvalidId;
extern const PrjError GroupInvalidName;
extern const PrjError GroupInvalidComment;
extern const PrjError GroupTagsRefIsEmpty;
extern const PrjError GroupTagsNotFound;
extern const PrjError GroupInvalidSeriesId;

// Process: 19000 and 19002
extern const PrjError MainConfigBroken;
// 19001 belongs to no value in this table, so a lookup by code must cope with gaps even between
// neighbours.
extern const PrjError MainProcessAlreadyRun;

// Engine internals: 21001 to 21003
extern const PrjError CoreInvalidDataPointer;
extern const PrjError BrokenConfigData;
extern const PrjError CacheEmpty;

// Repair: 22001
extern const PrjError InvalidBaseSize;

// Block index: 23001 to 23003
extern const PrjError IndexDelSingleBlock;
extern const PrjError IndexDelLastBlock;
// Stays the last declaration: the test expects AllErrors().back() to be this value, just as
// front() must be BaseNotFound. A new value placed after it needs that test changed as well.
extern const PrjError IndexNotFound;

// *Interfaces

// Every value above, in declaration order: what the protocol documents'
// tests check their error tables against.
std::span<const PrjError* const> AllErrors();

}  // namespace vel::errs
