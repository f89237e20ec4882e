#pragma once
// The value types of the option groups (support/options.h): the enumerations and sets that
// the fetch, update and resource options hold, and the storage enumerations those options
// share with the storage framework and the dataset layer.

#include <cstdint>

#include "platform/rtl/enum_set.h"

namespace qv {

// --- Fetch options ---

enum class TQvFetchMode : std::uint8_t { fmManual, fmOnDemand, fmAll, fmExactRecsMax };

enum class TQvFetchItem : std::uint8_t { fiBlobs, fiDetails, fiMeta };
using TQvFetchItems = EnumSet<TQvFetchItem>;

enum class TQvRecordCountMode : std::uint8_t { cmVisible, cmFetched, cmTotal };

enum class TQvCursorKind : std::uint8_t {
  ckAutomatic,
  ckDefault,
  ckDynamic,
  ckStatic,
  ckForwardOnly,
};

enum class TQvAutoFetchAll : std::uint8_t { afAll, afTruncate, afDisable };

// --- Update options ---

// The dataset framework's update mode: which columns identify a row in an update request.
enum class TUpdateMode : std::uint8_t { upWhereAll, upWhereChanged, upWhereKeyOnly };

enum class TQvLockMode : std::uint8_t { lmNone, lmPessimistic, lmOptimistic };

enum class TQvLockPoint : std::uint8_t { lpImmediate, lpDeferred };

enum class TQvRefreshMode : std::uint8_t { rmManual, rmOnDemand, rmAll };

enum class TQvFetchGeneratorsPoint : std::uint8_t { gpNone, gpImmediate, gpDeferred };

// --- Resource options ---

enum class TQvStanAsyncMode : std::uint8_t { amBlocking, amNonBlocking, amCancelDialog, amAsync };

// The dataset framework's parameter type.
enum class TParamType : std::uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

// The storage format a caller asks for when loading or saving.
enum class TQvStorageFormat : std::uint8_t { sfAuto, sfXML, sfBinary, sfJSON };

// What a storage writes and reads: structure, row data, change tracking, only visible rows.
enum class TQvStoreItem : std::uint8_t { siMeta, siData, siDelta, siVisible };
using TQvStoreItems = EnumSet<TQvStoreItem>;

// How loaded data is merged into a dataset that is open.
enum class TQvMergeDataMode : std::uint8_t {
  dmNone,
  dmDataSet,
  dmDataAppend,
  dmDataMerge,
  dmDeltaSet,
  dmDeltaAppend,
  dmDeltaMerge,
};

// How loaded structure is merged into a dataset that is open.
enum class TQvMergeMetaMode : std::uint8_t {
  mmNone,
  mmMerge,
  mmAdd,
  mmUpdate,
  mmAddOrError,
  mmError,
};

// --- Transaction options of the connection layer ---

enum class TQvTxStopOption : std::uint8_t { xoIfCmdsInactive, xoIfAutoStarted, xoFinishRetaining };
using TQvTxStopOptions = EnumSet<TQvTxStopOption>;

enum class TQvTxIsolation : std::uint8_t {
  xiUnspecified,
  xiDirtyRead,
  xiReadCommitted,
  xiRepeatableRead,
  xiSnapshot,
  xiSerializible,
};

enum class TQvTxAction : std::uint8_t { xdNone, xdCommit, xdRollback };

// The changed-value set of the transaction options: one member per option.
enum class TQvTxValue : std::uint8_t {
  xvStopOptions,
  xvIsolation,
  xvReadOnly,
  xvParams,
  xvAutoStart,
  xvAutoStop,
  xvDisconnectAction,
  xvEnableNested,
};
using TQvTxValues = EnumSet<TQvTxValue>;

// --- Assigned-value sets: one member per inheritable option of a group ---

enum class TQvFetchOptionValue : std::uint8_t {
  evMode,
  evItems,
  evRecsSkip,
  evRecsMax,
  evRowsetSize,
  evCache,
  evAutoClose,
  evRecordCountMode,
  evUnidirectional,
  evCursorKind,
  evAutoFetchAll,
  evLiveWindowParanoic,
  evDetailDelay,
  evDetailOptimize,
  evDetailCascade,
  evLiveWindowFastFirst,
  evDetailServerCascade,
};
using TQvFetchOptionValues = EnumSet<TQvFetchOptionValue>;

enum class TQvFormatOptionValue : std::uint8_t {
  fvMapRules,
  fvSE2Null,
  fvStrsTrim,
  fvStrsDivLen2,
  fvMaxStringSize,
  fvMaxBcdPrecision,
  fvMaxBcdScale,
  fvInlineDataSize,
  fvDefaultParamDataType,
  fvRound2Scale,
  fvClientDataSetCompatibility,
  fvFmtDisplayDateTime,
  fvFmtDisplayDate,
  fvFmtDisplayTime,
  fvFmtDisplayNumeric,
  fvFmtEditNumeric,
  fvQuoteIdentifiers,
  fvSortLocale,
  fvSortOptions,
  fvStrsTrim2Len,
  fvCheckPrecision,
};
using TQvFormatOptionValues = EnumSet<TQvFormatOptionValue>;

enum class TQvUpdateOptionValue : std::uint8_t {
  uvEDelete,
  uvEInsert,
  uvEUpdate,
  uvUpdateChngFields,
  uvUpdateMode,
  uvLockMode,
  uvLockPoint,
  uvLockWait,
  uvRefreshMode,
  uvRefreshDelete,
  uvCountUpdatedRecords,
  uvFetchGeneratorsPoint,
  uvGeneratorName,
  uvCheckRequired,
  uvCheckReadOnly,
  uvCheckUpdatable,
  uvUpdateNonBaseFields,
  uvAutoCommitUpdates,
};
using TQvUpdateOptionValues = EnumSet<TQvUpdateOptionValue>;

enum class TQvResourceOptionValue : std::uint8_t {
  rvParamCreate,
  rvMacroCreate,
  rvMacroExpand,
  rvParamExpand,
  rvEscapeExpand,
  rvMaxCursors,
  rvCmdExecMode,
  rvCmdExecTimeout,
  rvDirectExecute,
  rvDefaultParamType,
  rvServerOutput,
  rvServerOutputSize,
  rvPersistent,
  rvBackup,
  rvDefaultStoreFolder,
  rvDefaultStoreFormat,
  rvStoreVersion,
  rvStoreItems,
  rvBackupFolder,
  rvDefaultStoreExt,
  rvBackupExt,
  rvAutoConnect,
  rvAutoReconnect,
  rvArrayDMLSize,
  rvSilentMode,
  rvUnifyParams,
  rvKeepConnection,
  rvStorePrettyPrint,
  rvStoreMergeData,
  rvStoreMergeMeta,
};
using TQvResourceOptionValues = EnumSet<TQvResourceOptionValue>;

}  // namespace qv
