#pragma once
// TDataSet: the dataset framework's base class. It owns the dataset state, the ring of record
// buffers, the field objects and definitions, the key buffers and the events, and it runs the
// public operations (Open, First, Next, Edit, Post, GotoBookmark...). A derived class supplies the
// storage: how a record is read into a buffer, how a field is read from and written to a buffer,
// what a bookmark holds (the hooks in the protected section).
//
//   class MyDataSet : public TDataSet { ... hooks ... };
//   MyDataSet ds(nullptr);
//   ds.Open();
//   for (ds.First(); !ds.Eof(); ds.Next()) Use(ds.FieldByName("Company").AsString());
//
// Record buffers. The ring holds BufferCount buffers (1 by default; controls that show several
// records raise it) plus one scratch buffer used while the ring scrolls; ActiveRecord indexes
// the current one. Besides them the dataset keeps a calculation buffer pointer (the buffer whose
// calculated fields are being computed, state dsCalcFields) and a spare buffer (TempBuffer, used
// in dsFilter and for a record read outside the ring). Every buffer is RecordBufferSize() bytes,
// zero-filled, owned by the dataset. The calculated-field area of a buffer starts at
// CalcAreaOffset(): one null byte per calculated or lookup field (0 = null), then its value.
//
// Ownership: the dataset owns its fields, field and index definitions and buffers. A derived
// class destructor must call Destroying() and Close() itself, because the close hooks are its
// own; the base destructor only frees what the base owns.
//
// Thread safety: none; one thread per dataset.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/component.h"
#include "platform/db/db_error.h"
#include "platform/db/field_defs.h"
#include "platform/db/fields.h"
#include "platform/rtl/enum_set.h"
#include "platform/rtl/variant.h"

namespace qv {

class TDataSource;

enum class TDataSetState : std::uint8_t {
  dsInactive,
  dsBrowse,
  dsEdit,
  dsInsert,
  dsSetKey,
  dsCalcFields,
  dsFilter,
  dsNewValue,
  dsOldValue,
  dsCurValue,
  dsBlockRead,
  dsInternalCalc,
  dsOpening,
};

enum class TGetMode : std::uint8_t { gmCurrent, gmNext, gmPrior };
enum class TGetResult : std::uint8_t { grOK, grBOF, grEOF, grError };
enum class TBookmarkFlag : std::uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };
using TBookmark = std::vector<std::byte>;
enum class TResyncModeItem : std::uint8_t { rmExact, rmCenter };
using TResyncMode = EnumSet<TResyncModeItem>;
enum class TLocateOption : std::uint8_t { loCaseInsensitive, loPartialKey };
using TLocateOptions = EnumSet<TLocateOption>;
enum class TFilterOption : std::uint8_t { foCaseInsensitive, foNoPartialCompare };
using TFilterOptions = EnumSet<TFilterOption>;
enum class TDataAction : std::uint8_t { daFail, daAbort, daRetry };
enum class TDataEvent : std::uint8_t {
  deFieldChange,
  deRecordChange,
  deDataSetChange,
  deDataSetScroll,
  deLayoutChange,
  deUpdateRecord,
  deUpdateState,
  deCheckBrowseMode,
  dePropertyChange,
  deFieldListChange,
  deFocusControl,
};
enum class TKeyIndex : std::uint8_t {
  kiLookup,
  kiRangeStart,
  kiRangeEnd,
  kiCurRangeStart,
  kiCurRangeEnd,
  kiSave,
};
inline constexpr int kKeyBufferCount = 6;

// A key buffer: the values of a key search or range bound in a record buffer of the dataset.
struct TKeyBuffer {
  bool Modified = false;
  bool Exclusive = false;
  std::int32_t FieldCount = 0;
  std::unique_ptr<std::byte[]> Data;  // RecordBufferSize() bytes
};

class TDataSet : public TComponent {
 public:
  using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
  using TDataSetErrorEvent = std::function<void(TDataSet&, EDatabaseError&, TDataAction&)>;
  using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;

  explicit TDataSet(TComponent* owner);
  ~TDataSet() override;

  // ---- State ----------------------------------------------------------------------------------
  TDataSetState State() const { return state_; }
  // True from the end of a successful open until close (not while opening).
  bool Active() const {
    return state_ != TDataSetState::dsInactive && state_ != TDataSetState::dsOpening;
  }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  // "Cannot perform this operation on a closed dataset".
  void CheckActive() const;
  // "Cannot perform this operation on an open dataset".
  void CheckInactive() const;
  // Posts a modified edit or insert (cancels an unmodified one) and leaves dsSetKey.
  void CheckBrowseMode();
  bool Modified() const { return modified_; }
  // Sets a temporary state and answers the one to restore.
  TDataSetState SetTempState(TDataSetState value);
  void RestoreState(TDataSetState value);
  // Marks the record as modified (a field write in an editing state).
  void SetModified(bool value) { modified_ = value; }

  // ---- Navigation -----------------------------------------------------------------------------
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  // Moves by `distance` records; answers how far it got.
  std::int32_t MoveBy(std::int32_t distance);
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return Active() ? record_count_ == 0 : true; }
  // Rereads the records around the current one from the cursor (rmExact: the current record
  // must exist, else "Record not found"; rmCenter: it goes to the middle of the ring).
  void Resync(TResyncMode mode);
  void Refresh();
  std::int32_t ActiveRecord() const { return active_record_; }
  std::int32_t BufferCount() const { return buffer_count_; }
  // Records the ring holds now (0 .. BufferCount).
  std::int32_t BufferedRecords() const { return record_count_; }
  // Controls that show `count` records at once raise it (at least 1).
  void SetBufferCount(std::int32_t count);
  // Moves the cursor to the active record (after it was moved elsewhere).
  void UpdateCursorPos();
  void CursorPosChanged() { current_record_ = -1; }

  // ---- Editing --------------------------------------------------------------------------------
  void Edit();
  void Insert();
  void Append();
  void Post();
  void Cancel();
  void Delete();
  bool CanModify() const { return CanModifyHook() && !read_only_; }

  // ---- Fields ---------------------------------------------------------------------------------
  TFields& Fields() { return *fields_; }
  const TFields& Fields() const { return *fields_; }
  TFieldDefs& FieldDefs() { return *field_defs_; }
  TIndexDefs& IndexDefs() { return *index_defs_; }
  // "Field '%s' not found" (with the dataset's name).
  TField& FieldByName(std::string_view name) const;
  TField* FindField(std::string_view name) const { return fields_->FindField(name); }
  // The field with that field number; "Field index out of range" when none.
  TField& FieldByNumber(std::int32_t field_no) const;
  // The fields of a ";" list; FieldByName's error for a missing name.
  std::vector<TField*> GetFieldList(std::string_view names) const;
  // One name: the field's value; several: a variant array of the values.
  Variant FieldValues(std::string_view names) const;
  // One name: the value; several: element k goes to the k-th field.
  void SetFieldValues(std::string_view names, const Variant& value);
  std::vector<std::string> GetFieldNames() const;
  // True when the fields are made from the definitions at open (no persistent fields).
  bool DefaultFields() const { return default_fields_; }
  bool AutoCalcFields() const { return auto_calc_fields_; }
  void SetAutoCalcFields(bool value) { auto_calc_fields_ = value; }
  bool ObjectView() const { return object_view_; }
  void SetObjectView(bool value) { object_view_ = value; }
  // Bytes of the calculated-field area of a record buffer.
  std::int32_t CalcFieldsSize() const { return calc_fields_size_; }

  // ---- Nested datasets ------------------------------------------------------------------------
  // The parent's field whose nested rows this dataset shows (nullptr: none). Setting it closes
  // the dataset and registers it with the field (the field's former dataset lets go).
  TDataSetField* DataSetField() const { return data_set_field_; }
  virtual void SetDataSetField(TDataSetField* value);

  // ---- Bookmarks ------------------------------------------------------------------------------
  // The current record's bookmark; empty when there is none (inactive, empty, inserting).
  TBookmark GetBookmark();
  // "Invalid bookmark" for an empty one.
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark& bookmark);
  // -1, 0, 1.
  virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b);
  bool BookmarkAvailable() const;
  std::int32_t BookmarkSize() const { return bookmark_size_; }

  // ---- Counting and searching -----------------------------------------------------------------
  virtual std::int32_t RecordCount() { return -1; }
  virtual std::int32_t RecNo() { return -1; }
  virtual void SetRecNo(std::int32_t value) { (void)value; }
  virtual bool IsSequenced() { return true; }
  virtual bool Locate(std::string_view key_fields, const Variant& key_values,
                      TLocateOptions options);
  virtual Variant Lookup(std::string_view key_fields, const Variant& key_values,
                         std::string_view result_fields);
  bool Found() const { return found_; }

  // ---- Key buffers (dsSetKey) -----------------------------------------------------------------
  // Enters dsSetKey on a cleared lookup key buffer / on the lookup key buffer as it is.
  void SetKey();
  void EditKey();
  TKeyBuffer* KeyBuffer() const { return key_buffer_; }
  TKeyBuffer& KeyBufferAt(TKeyIndex index) { return key_buffers_[static_cast<int>(index)]; }
  bool KeyBuffersAllocated() const { return key_buffers_allocated_; }
  bool KeyExclusive() const;
  void SetKeyExclusive(bool value);
  std::int32_t KeyFieldCount() const;
  void SetKeyFieldCount(std::int32_t value);

  // ---- Filtering ------------------------------------------------------------------------------
  const std::string& Filter() const { return filter_text_; }
  virtual void SetFilterText(std::string_view value) { filter_text_ = value; }
  bool Filtered() const { return filtered_; }
  virtual void SetFiltered(bool value) { filtered_ = value; }
  TFilterOptions FilterOptions() const { return filter_options_; }
  virtual void SetFilterOptions(TFilterOptions value) { filter_options_ = value; }
  TFilterRecordEvent OnFilterRecord;

  // ---- Controls -------------------------------------------------------------------------------
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disable_count_ > 0; }
  // Observers of data events (controls); not called while controls are disabled.
  std::function<void(TDataSet&, TDataEvent, std::intptr_t)> OnDataEvent;
  // The data sources that follow this dataset (they register themselves).
  const std::vector<TDataSource*>& DataSources() const { return data_sources_; }

  // ---- Events ---------------------------------------------------------------------------------
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert,
      BeforeEdit, AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete,
      AfterDelete, BeforeScroll, AfterScroll, BeforeRefresh, AfterRefresh, OnCalcFields,
      OnNewRecord;
  TDataSetErrorEvent OnDeleteError, OnEditError, OnPostError;

  // The buffer field reads use in the current state (nullptr when there is none). Derived
  // classes refine it; see GetActiveRecBuf.
  std::byte* ActiveBuffer() const {
    return record_count_ > 0 || state_ == TDataSetState::dsInsert
               ? buffers_[static_cast<std::size_t>(active_record_)].get()
               : nullptr;
  }
  std::byte* CalcBuffer() const { return calc_buffer_; }
  std::byte* TempBuffer() const { return temp_buffer_.get(); }

  void Loaded() override;

 protected:
  // ---- Hooks: a derived class supplies the storage -------------------------------------------
  // Opening: OpenCursor runs InternalOpen through DoInternalOpen (override it to add steps
  // before); CloseCursor runs InternalClose.
  virtual void OpenCursor(bool info_query);
  virtual void CloseCursor();
  void DoInternalOpen() { InternalOpen(); }
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual std::size_t RecordBufferSize() const = 0;
  // Where the calculated-field area starts in a record buffer.
  virtual std::size_t CalcAreaOffset() const { return 0; }
  virtual void InternalInitRecord(std::byte* buffer) { (void)buffer; }
  virtual TGetResult GetRecord(std::byte* buffer, TGetMode mode, bool do_check) = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalSetToRecord(std::byte* buffer) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(const std::byte* buffer) const = 0;
  virtual void SetBookmarkFlag(std::byte* buffer, TBookmarkFlag flag) = 0;
  virtual void GetBookmarkData(const std::byte* buffer, std::span<std::byte> data) const = 0;
  virtual void SetBookmarkData(std::byte* buffer, std::span<const std::byte> data) = 0;
  virtual void InternalGotoBookmark(std::span<const std::byte> bookmark) = 0;
  virtual void InternalEdit() {}
  // Called first by Insert and Append, before the dataset leaves its current record.
  virtual void PrepareInsert() {}
  virtual void InternalInsert() {}
  virtual void InternalPost() {}
  virtual void InternalCancel() {}
  virtual void InternalDelete() {}
  virtual void InternalRefresh() {}
  virtual bool CanModifyHook() const { return true; }
  virtual void InternalHandleException() {}
  // Field data: reads into `buffer` (its size is the limit); false when null.
  virtual bool GetFieldData(const TField& field, std::span<std::byte> buffer) const = 0;
  // Writes the native value (`data` nullptr: null).
  virtual void SetFieldData(TField& field, const std::byte* data, std::size_t length) = 0;
  // Blob fields: the whole value, or nothing when null.
  virtual bool GetBlobData(const TField& field, std::vector<std::byte>& value) const;
  virtual void SetBlobData(TField& field, const std::byte* data, std::size_t length);
  // The class for fields of `type` made by CreateFields.
  virtual std::unique_ptr<TField> CreateFieldOfType(TFieldType type);
  // Aggregate fields: the current value (Null: not maintained), and a changed definition.
  virtual Variant GetAggregateValue(const TAggregateField& field) const;
  virtual void AggregateFieldChanged(TAggregateField& field) { (void)field; }
  // A new dataset of the nested-dataset class for `field` (nullptr: this dataset makes none).
  virtual std::unique_ptr<TDataSet> CreateNestedDataSet(TDataSetField& field);
  // The required-field check of Post.
  virtual void CheckRequiredFields();
  virtual void ClearCalcFields(std::byte* buffer);
  // Lookup fields, then OnCalcFields when AutoCalcFields.
  virtual void CalculateFields(std::byte* buffer);
  virtual void DoOnNewRecord();
  virtual void DataEvent(TDataEvent event, std::intptr_t info);
  virtual void DoBeforeScroll();
  virtual void DoAfterScroll();
  // Initialises a key buffer: zero-filled record buffer, InternalInitRecord.
  virtual void InitKeyBuffer(TKeyBuffer& buffer);
  // The field writes in dsSetKey check this (default: the field is an index field).
  virtual bool IsKeyField(const TField& field) const { return field.IsIndexField(); }

  // ---- Helpers for derived classes ------------------------------------------------------------
  void SetState(TDataSetState value);
  void SetFound(bool value) { found_ = value; }
  void SetBookmarkSize(std::int32_t size) { bookmark_size_ = size; }
  void SetReadOnlyFlag(bool value) { read_only_ = value; }
  // Makes the fields from the definitions (when DefaultFields) and binds every field to its
  // definition; lays out the calculated-field area.
  void CreateFields();
  void BindFields(bool binding);
  void DestroyFields();
  // The framework's field initialisation: updates the definitions and creates the fields.
  void InitFieldDefsFromHook();
  void GetCalcFields(std::byte* buffer);
  // Reads / writes a calculated field in the calculated-field area of `buffer`.
  bool ReadCalcField(const std::byte* buffer, const TField& field, std::span<std::byte> out) const;
  void WriteCalcField(std::byte* buffer, const TField& field, const std::byte* data,
                      std::size_t length);
  // The field changed: marks the record modified and tells the field (OnChange).
  void FieldChanged(TField& field);
  void AllocKeyBuffers();
  void FreeKeyBuffers();
  TKeyBuffer& SetKeyBuffer(TKeyIndex index, bool clear);
  void SetKeyBufferPointer(TKeyBuffer* buffer) { key_buffer_ = buffer; }
  std::byte* Buffer(std::int32_t index) const {
    return buffers_[static_cast<std::size_t>(index)].get();
  }
  void SetCurrentRecord(std::int32_t index);
  std::int32_t CurrentRecord() const { return current_record_; }
  void ClearBuffers();
  bool GetNextRecord();
  bool GetPriorRecord();
  void GetNextRecords();
  void GetPriorRecords();
  void SetBofEof(bool bof, bool eof) {
    bof_ = bof;
    eof_ = eof;
  }
  void DoEvent(const TDataSetNotifyEvent& event) {
    if (event)
      event(*this);
  }
  // Runs `op`; on a database error asks `handler` what to do (retry, fail, abort).
  void CheckOperation(const std::function<void()>& op, const TDataSetErrorEvent& handler);
  // Frees the ring and the spare buffer (close).
  void FreeBuffers();
  bool InternalOpenComplete() const { return internal_open_complete_; }

 private:
  friend class TField;
  friend class TBlobField;
  friend class TAggregateField;
  friend class TDataSetField;
  friend class TDataSource;
  void AddDataSource(TDataSource& source);
  void RemoveDataSource(TDataSource& source);
  void AllocBuffers();
  void OpenCursorComplete();
  void PostKeyBuffer(bool commit);

  TDataSetState state_ = TDataSetState::dsInactive;
  bool modified_ = false;
  bool bof_ = true;
  bool eof_ = true;
  bool found_ = false;
  bool read_only_ = false;
  bool default_fields_ = true;
  bool auto_calc_fields_ = true;
  bool object_view_ = false;
  bool internal_open_complete_ = false;
  bool streamed_active_ = false;
  bool key_buffers_allocated_ = false;
  bool filtered_ = false;
  bool pending_change_ = false;
  std::int32_t disable_count_ = 0;
  std::int32_t buffer_count_ = 1;
  std::int32_t record_count_ = 0;
  std::int32_t active_record_ = 0;
  std::int32_t current_record_ = -1;
  std::int32_t bookmark_size_ = 0;
  std::int32_t calc_fields_size_ = 0;
  bool has_internal_calc_ = false;
  std::size_t allocated_size_ = 0;
  // buffer_count_ ring buffers plus the scratch buffer at the end.
  std::vector<std::unique_ptr<std::byte[]>> buffers_;
  std::unique_ptr<std::byte[]> temp_buffer_;
  std::byte* calc_buffer_ = nullptr;
  TKeyBuffer key_buffers_[kKeyBufferCount];
  TKeyBuffer* key_buffer_ = nullptr;
  std::string filter_text_;
  TFilterOptions filter_options_;
  std::unique_ptr<TFields> fields_;
  std::unique_ptr<TFieldDefs> field_defs_;
  std::unique_ptr<TIndexDefs> index_defs_;
  std::vector<TDataSource*> data_sources_;
  TDataSetField* data_set_field_ = nullptr;
};

// Splits a ";" list of names (blanks around names dropped, empty names skipped).
std::vector<std::string> SplitFieldNames(std::string_view names);

}  // namespace qv
