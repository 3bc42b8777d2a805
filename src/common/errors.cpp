/*
 * Defines the server's error table as constants and lists their addresses for callers that walk
 * the whole table. Returning one of these values stores its address in an Error handle, and
 * Error::Is() later compares that address, so neither the code nor the message takes part in
 * recognition. The definitions and the list in AllErrors() hold the same 140 values in the same
 * order, and a new value has to be added to both.
 */
#include "common/errors.h"

namespace vel::errs {

// constinit makes the compiler prove that the value is initialized before any code runs, so
// initializers of other static objects can already use it. Pass on the object itself and not a
// copy: Error keeps the address, so a local copy would dangle after its scope ends and would not
// match Is(BaseNotFound).
constinit const PrjError BaseNotFound{10001, "", "base not found"};
constinit const PrjError BaseInUsed{10002, "", "base in used"};
// Carries no errno: ErrnoValue() gives 0 for it. To report the OS cause as well, join it with an
// Error::Errno(); Is() and ErrnoValue() then both find their part.
constinit const PrjError BaseNoFreeDiskSpace{10003, "", "no free disk space"};
constinit const PrjError BaseInvalidPath{10004, "", "invalid path base"};
constinit const PrjError BaseCannotByMoved{10005, "", "base cannot be moved"};
constinit const PrjError BaseAlreadyExist{10006, "", "base already exist"};
constinit const PrjError BaseAlreadyConnect{10007, "", "base already connection"};
// BaseNotFound, BaseIdNotFound and BaseInstanceNotFound are three identities. Is() with one does
// not match the others, so code that handles a missing base must test each value it means to
// accept.
constinit const PrjError BaseIdNotFound{10008, "", "base id not found"};
constinit const PrjError BaseNotOpened{10009, "", "base not opened"};
// IncorrectBaseName (11002) has the same message, so in a printed error only the code tells the
// two apart.
constinit const PrjError BaseIncorrectName{10010, "", "incorrect base name"};
constinit const PrjError BaseIncorrectId{10011, "", "incorrect base id"};
constinit const PrjError BaseCorrupted{10012, "", "base corrupted"};
constinit const PrjError BaseIncorrectSize{10013, "", "incorrect base size"};
constinit const PrjError BaseUnknownFormat{10014, "", "unknown base format"};
constinit const PrjError BaseIndexCorrupted{10015, "", "base index corrupted"};
constinit const PrjError BaseBlockDataCorrupt{10016, "", "base block data corrupt"};
constinit const PrjError BaseIdBusy{10017, "", "base id is already used"};
constinit const PrjError BaseIncorrectIndexCacheSize{10018, "", "incorrect base index size"};
// The code has six digits from here to BaseOldFormat. A range test such as 10001 to 10018 would
// not cover these base errors, so test identity with Is() and not the size of Code.
constinit const PrjError BaseBusy{100019, "", "base is busy"};
constinit const PrjError BaseFilesAlreadyExist{100020, "", "base files already exist"};
constinit const PrjError BaseInstanceNotFound{100021, "", "base instance not found"};
constinit const PrjError BaseOldFormat{100022, "", "base old format"};
constinit const PrjError BadPacket{11001, "", "bad packet"};
constinit const PrjError IncorrectBaseName{11002, "", "incorrect base name"};
constinit const PrjError IncorrectNewBaseProperties{11003, "", "incorrect new base properties"};
// The message does not say which parameter was wrong. Error::Wrap() can put a name in front of it,
// and Is() and Prj() still find this value inside.
constinit const PrjError IncorrectParamValue{11005, "", "incorrect value"};
constinit const PrjError IncorrectParamValueType{11006, "", "incorrect value type"};
constinit const PrjError IncorrectParamTime{11007, "", "incorrect time"};
constinit const PrjError IncorrectParamQuality{11008, "", "incorrect quality"};
// DataIncorrectCP (14004) differs in its message only by the capital letters, so a text comparison
// that ignores case would confuse them.
constinit const PrjError IncorrectParamCP{11009, "", "incorrect cp"};
constinit const PrjError IncorrectParamTimeMin{11010, "", "incorrect time min"};
constinit const PrjError IncorrectParamTimeMax{110011, "", "incorrect time max"};
constinit const PrjError IncorrectParamAlgorithms{11012, "", "incorrect algorithms"};
constinit const PrjError IncorrectParamLogin{11013, "", "incorrect login"};
constinit const PrjError IncorrectSendAuthorizationCode{11014, "", "send authorization status"};
constinit const PrjError IncorrectSeriesId{11029, "", "incorrect series id"};
constinit const PrjError IncorrectSeriesIdExist{11030, "", "incorrect series id exist"};
// SeriesIncorrectName (16003) has the same message under another code and is a separate identity.
constinit const PrjError IncorrectSeriesName{11031, "", "incorrect series name"};
constinit const PrjError IncorrectNewSeriesPropertes{11032, "", "incorrect new series properties"};
constinit const PrjError IncorrectNewSeriesName{11033, "", "incorrect new series name"};
constinit const PrjError IncorrectNewSeriesType{11034, "", "incorrect new series type"};
// SeriesNotFound (16006) reads the same. A handler for a missing series that tests only one of the
// two lets the other pass as an unrelated error.
constinit const PrjError IncorrectSeriesNotFound{11035, "", "series not found"};
constinit const PrjError IncorrectSeriesList{11036, "", "incorrect series list"};
constinit const PrjError IncorrectNewSeriesId{11037, "", "incorrect new series id"};
constinit const PrjError IncorrectPropIpAddres{11040, "", "invalid ip address"};
constinit const PrjError IncorrectPropIpPort{11041, "", "invalid ip port"};
constinit const PrjError IncorrectPropDbPath{11042, "", "invalid value db path properties"};
constinit const PrjError IncorrectPropCPU{11043, "", "invalid value cpu properties"};
constinit const PrjError IncorrectPropReadCacheSize{11044, "", "invalid value read_cache_size properties"};
constinit const PrjError IncorrectPropLoopingType{11045, "", "invalid looping type"};
constinit const PrjError IncorrectPropLoopingDuration{11046, "", "invalid looping duration"};
constinit const PrjError IncorrectPropInst{11047, "", "incorrect new properties"};
constinit const PrjError IncorrectAutoRepair{11048, "", "incorrect auto repair status"};
constinit const PrjError IncorrectSearchString{11050, "", "invalid string for search"};
constinit const PrjError IncorrectBaseStatus{11051, "", "incorrect base status"};
constinit const PrjError IncorrectBaseTransitValueKey{11052, "", "incorrect base transit value key"};
constinit const PrjError IncorrectBaseTransitValue{11053, "", "incorrect base transit value"};
// By its message this reports an id that is already taken, not a malformed packet; BadPacket
// (11001) is the value for a bad one.
constinit const PrjError IncorrectPacketId{11056, "", "package with id already exists"};
constinit const PrjError RequestNotFound{11057, "", "request id not found"};
constinit const PrjError IncorrectUserNotFound{13000, "", "user not found"};
constinit const PrjError IncorrectLogin{13001, "", "bad login"};
// The message leaves open which of the two was wrong, unlike IncorrectUserNotFound and
// IncorrectPassword. Replacing one by another therefore changes what the client learns.
constinit const PrjError IncorrectLoginOrPassword{13002, "", "incorrect login or password"};
constinit const PrjError IncorrectLoginLength{13003, "", "incorrect login length"};
constinit const PrjError ErrorCantRemoveUser{13004, "", "cant remove this user"};
// Reads almost like the system's text for EACCES but is a table value: ErrnoValue() gives 0 and
// Prj() finds it, while for an Error::Errno(EACCES) it is the other way round.
constinit const PrjError IncorrectAccesDenied{13006, "", "permission denied"};
constinit const PrjError IncorrectPassword{13007, "", "incorrect password"};
// Codes do not rise steadily: 13014 and 13016 stand before 13009. A lookup by Code over
// AllErrors() therefore has to scan the list; a binary search could miss entries.
constinit const PrjError IncorrectTokenLength{13014, "", "incorrect token length"};
constinit const PrjError IncorrectTokenAlreadyUsed{13016, "", "token already used"};
constinit const PrjError IncorrectUserInst{13009, "", "incorrect user properties"};
constinit const PrjError IncorrectUserToken{130010, "", "incorrect token"};
constinit const PrjError IncorrectUserExist{13011, "", "user already exist"};
constinit const PrjError UserCanNotByChanged{13013, "", "this user cannot be changed"};
constinit const PrjError DataRecNotFound{14000, "", "rec not found"};
constinit const PrjError DataBadValueFormat{14001, "", "bad value format"};
// Not the same as the sentinels ErrCanceled and ErrDeadlineExceeded that Deadline::Err() returns.
// Is() matches by address, so neither of them is recognised as this value, and Prj() gives nullptr
// for both.
constinit const PrjError DataContextDone{14002, "", "data context done"};
constinit const PrjError DataIncorrectLimit{14003, "", "incorrect limit from select"};
constinit const PrjError DataIncorrectCP{14004, "", "incorrect CP"};
constinit const PrjError DataIncorrectDirection{14005, "", "incorrect direction"};
// The block search answers an ended deadline with this value, while reads and aggregates pass on
// Deadline::Err(). Code that wants to treat every expired time limit alike has to test for both
// this value and ErrDeadlineExceeded.
constinit const PrjError DataTimeout{14006, "", "timeout"};
constinit const PrjError DataInvalidTimeDiapason{14007, "", "invalid time diapason"};
constinit const PrjError DataInvalidTimeBlockId{14008, "", "invalid data block id"};
constinit const PrjError DataInsertDataOutDiapason{14009, "", "insert data out diapason"};
constinit const PrjError DataClassMissMatch{14010, "", "invalid data type"};
constinit const PrjError DataNextDataIndex{14011, "", "invalid next data index"};
// The message contains Cyrillic letters, which take two bytes each in UTF-8: its 37 characters
// occupy 66 bytes. Message.size() counts bytes, so cutting the text at a fixed size could split a
// letter, and output must be handled as UTF-8.
constinit const PrjError DataBadBlobFormat{140012, "", "нарушена целостность данных типа blob"};
// IncorrectSeriesEmptyData (16020) is the separate value whose message names the series.
constinit const PrjError DataEmptyData{140013, "", "empty data"};
constinit const PrjError IncorrectParamTaskId{15020, "", "incorrect task id"};
constinit const PrjError IncorrectParamTaskName{15021, "", "incorrect task name"};
constinit const PrjError IncorrectTaskNotFound{15022, "", "task not found"};
constinit const PrjError IncorrectTaskType{15023, "", "incorrect task type"};
constinit const PrjError IncorrectTaskState{15024, "", "incorrect task state"};
constinit const PrjError IncorrectTaskParameters{15025, "", "incorrect task parameters"};
constinit const PrjError IncorrectTaskInst{15026, "", "invalid task instance"};
constinit const PrjError IncorrectTaskBackupName{15027, "", "invalid backup name"};
constinit const PrjError IncorrectTaskBackupPath{15028, "", "invalid backup path"};
constinit const PrjError IncorrectTaskBackupSeriesList{15029, "", "invalid backup series list"};
constinit const PrjError IncorrectDeleteNotStopTask{15030, "", "cant delete not stop task"};
constinit const PrjError IncorrectTaskExist{15031, "", "task exist"};
constinit const PrjError IncorrectTaskNotLoaded{15032, "", "task not loaded"};
// Schedules have their own counterparts to the task values: 15041 to 15031 for an existing one,
// 15042 to 15022 for a missing one, and 15043 to 15030 for deleting one that is not stopped.
// Is(IncorrectTaskNotFound) is false for a missing schedule task, so shared handling must name
// both.
constinit const PrjError IncorrectScheduleParamTaskId{15040, "", "incorrect schedule task id"};
constinit const PrjError IncorrectScheduleExist{15041, "", "schedule task exist"};
constinit const PrjError IncorrectScheduleTaskNotFound{15042, "", "schedule task not found"};
constinit const PrjError IncorrectScheduleDeleteNotStopTask{15043, "", "cant delete not stop schedule task"};
constinit const PrjError IncorrectParamScheduleName{15044, "", "incorrect schedule name"};
constinit const PrjError IncorrectParamScheduleStartTime{15045, "", "incorrect schedule start time"};
constinit const PrjError IncorrectParamScheduleRetryCount{15046, "", "incorrect schedule retry count"};
constinit const PrjError IncorrectParamScheduleInterval{15047, "", "incorrect schedule interval"};
constinit const PrjError IncorrectParamScheduleJobType{15048, "", "incorrect schedule job type"};
constinit const PrjError MapSeriesDataBroken{16000, "", "map series data broken"};
constinit const PrjError SeriesIdNotFound{16001, "", "series id not found"};
// IndexNotFound (23003) is a different value whose message does not mention a series.
constinit const PrjError SeriesIndexNotFound{16002, "", "series index not found"};
constinit const PrjError SeriesIncorrectName{16003, "", "incorrect series name"};
constinit const PrjError SeriesIncorrectType{16004, "", "incorrect series type"};
constinit const PrjError SeriesIncorrectTimeMode{16005, "", "incorrect series time mode"};
constinit const PrjError SeriesNotFound{16006, "", "series not found"};
// This and the next value mirror IncorrectBaseTransitValueKey (11052) and
// IncorrectBaseTransitValue (11053), with the series in place of the base. The third one, 16009,
// is for setting a value and has no base counterpart in this table.
constinit const PrjError IncorrectSeriesTransitValueKey{16007, "", "incorrect series transit value key"};
constinit const PrjError IncorrectSeriesTransitValue{16008, "", "incorrect series transit value"};
constinit const PrjError IncorrectSetSeriesTransitValue{16009, "", "incorrect set series transit value"};
constinit const PrjError IncorrectInvalidSeriesClass{16011, "", "invalid series class"};
constinit const PrjError IncorrectSeriesFormat{16012, "", "invalid series format"};
constinit const PrjError SeriesInvalidId{16014, "", "invalid series id"};
constinit const PrjError IncorrectSeriesEmptyData{16020, "", "series empty data"};
constinit const PrjError TcpInvalidSession{17001, "", "invalid session"};
constinit const PrjError TcpInvalidSessionBusy{17002, "", "session busy other connection"};
constinit const PrjError GroupInvalidGroupInstData{18000, "", "invalid group inst data"};
constinit const PrjError GroupInvalidId{18001, "", "invalid group id"};
constinit const PrjError GroupInvalidName{18002, "", "invalid group name"};
constinit const PrjError GroupInvalidComment{18003, "", "invalid group comment"};
constinit const PrjError GroupTagsRefIsEmpty{18004, "", "array tags ref empty"};
// The message speaks of the group itself, although the name mentions tags; clients that show the
// text will see "group not found".
constinit const PrjError GroupTagsNotFound{18005, "", "group not found"};
constinit const PrjError GroupInvalidSeriesId{18007, "", "invalid group series id"};
constinit const PrjError MainConfigBroken{19000, "", "main config broken"};
constinit const PrjError MainProcessAlreadyRun{19002, "", "main process already run"};
constinit const PrjError CoreInvalidDataPointer{21001, "", "zero data pointer"};
// Separate from MainConfigBroken (19000), so a test for one kind of broken configuration does not
// cover the other.
constinit const PrjError BrokenConfigData{21002, "", "broken config data"};
constinit const PrjError CacheEmpty{21003, "", "cache not initialized"};
// The message ties this size error to a cancelled repair; BaseIncorrectSize (10013) is the general
// one.
constinit const PrjError InvalidBaseSize{22001, "", "repair cancel invalid base size"};
// Two distinct refusals: this one for a single block, the next for a last block. A caller that
// treats both as "nothing may be deleted" has to test both.
constinit const PrjError IndexDelSingleBlock{23001, "", "cannot delete a single block"};
constinit const PrjError IndexDelLastBlock{23002, "", "cannot delete a last block"};
constinit const PrjError IndexNotFound{23003, "", "index not found"};

// Gives read access to the table without copying it. The entries point at the constants
// themselves, so an Error made from *AllErrors()[i] satisfies Is() for that constant. The pointers
// are never null.
std::span<const PrjError* const> AllErrors() {
  // Addresses of objects with static storage are constant expressions, so the array can be
  // constexpr and needs no set-up at the first call. Its length follows from the initializer: a
  // value left out still compiles and still works with Is(), but code that walks the table never
  // sees it.
  static constexpr const PrjError* kAll[] = {
    &BaseNotFound, &BaseInUsed, &BaseNoFreeDiskSpace, &BaseInvalidPath, &BaseCannotByMoved, &BaseAlreadyExist,
    &BaseAlreadyConnect, &BaseIdNotFound, &BaseNotOpened, &BaseIncorrectName, &BaseIncorrectId,
    &BaseCorrupted, &BaseIncorrectSize, &BaseUnknownFormat, &BaseIndexCorrupted, &BaseBlockDataCorrupt,
    &BaseIdBusy, &BaseIncorrectIndexCacheSize, &BaseBusy, &BaseFilesAlreadyExist, &BaseInstanceNotFound,
    &BaseOldFormat, &BadPacket, &IncorrectBaseName, &IncorrectNewBaseProperties, &IncorrectParamValue,
    &IncorrectParamValueType, &IncorrectParamTime, &IncorrectParamQuality, &IncorrectParamCP,
    &IncorrectParamTimeMin, &IncorrectParamTimeMax, &IncorrectParamAlgorithms, &IncorrectParamLogin,
    &IncorrectSendAuthorizationCode, &IncorrectSeriesId, &IncorrectSeriesIdExist, &IncorrectSeriesName,
    &IncorrectNewSeriesPropertes, &IncorrectNewSeriesName, &IncorrectNewSeriesType, &IncorrectSeriesNotFound,
    &IncorrectSeriesList, &IncorrectNewSeriesId, &IncorrectPropIpAddres, &IncorrectPropIpPort,
    &IncorrectPropDbPath, &IncorrectPropCPU, &IncorrectPropReadCacheSize, &IncorrectPropLoopingType,
    &IncorrectPropLoopingDuration, &IncorrectPropInst, &IncorrectAutoRepair, &IncorrectSearchString,
    &IncorrectBaseStatus, &IncorrectBaseTransitValueKey, &IncorrectBaseTransitValue, &IncorrectPacketId,
    &RequestNotFound, &IncorrectUserNotFound, &IncorrectLogin, &IncorrectLoginOrPassword,
    &IncorrectLoginLength, &ErrorCantRemoveUser, &IncorrectAccesDenied, &IncorrectPassword,
    &IncorrectTokenLength, &IncorrectTokenAlreadyUsed, &IncorrectUserInst, &IncorrectUserToken,
    &IncorrectUserExist, &UserCanNotByChanged, &DataRecNotFound, &DataBadValueFormat, &DataContextDone,
    &DataIncorrectLimit, &DataIncorrectCP, &DataIncorrectDirection, &DataTimeout, &DataInvalidTimeDiapason,
    &DataInvalidTimeBlockId, &DataInsertDataOutDiapason, &DataClassMissMatch, &DataNextDataIndex,
    &DataBadBlobFormat, &DataEmptyData, &IncorrectParamTaskId, &IncorrectParamTaskName,
    &IncorrectTaskNotFound, &IncorrectTaskType, &IncorrectTaskState, &IncorrectTaskParameters,
    &IncorrectTaskInst, &IncorrectTaskBackupName, &IncorrectTaskBackupPath, &IncorrectTaskBackupSeriesList,
    &IncorrectDeleteNotStopTask, &IncorrectTaskExist, &IncorrectTaskNotLoaded, &IncorrectScheduleParamTaskId,
    &IncorrectScheduleExist, &IncorrectScheduleTaskNotFound, &IncorrectScheduleDeleteNotStopTask,
    &IncorrectParamScheduleName, &IncorrectParamScheduleStartTime, &IncorrectParamScheduleRetryCount,
    &IncorrectParamScheduleInterval, &IncorrectParamScheduleJobType, &MapSeriesDataBroken, &SeriesIdNotFound,
    &SeriesIndexNotFound, &SeriesIncorrectName, &SeriesIncorrectType, &SeriesIncorrectTimeMode,
    &SeriesNotFound, &IncorrectSeriesTransitValueKey, &IncorrectSeriesTransitValue,
    &IncorrectSetSeriesTransitValue, &IncorrectInvalidSeriesClass, &IncorrectSeriesFormat, &SeriesInvalidId,
    &IncorrectSeriesEmptyData, &TcpInvalidSession, &TcpInvalidSessionBusy, &GroupInvalidGroupInstData,
    &GroupInvalidId, &GroupInvalidName, &GroupInvalidComment, &GroupTagsRefIsEmpty, &GroupTagsNotFound,
    &GroupInvalidSeriesId, &MainConfigBroken, &MainProcessAlreadyRun, &CoreInvalidDataPointer,
    &BrokenConfigData, &CacheEmpty, &InvalidBaseSize, &IndexDelSingleBlock, &IndexDelLastBlock,
    &IndexNotFound,
  };
  // The array is static, so the span stays valid after the return and can be read from several
  // threads at once.
  return kAll;
}

}  // namespace vel::errs
