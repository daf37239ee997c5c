#include "disk/crypto/KeyFileManager.h"

#include <cstring>
#include <memory>

#include "disk/OperationTypes.h"
#include "disk/crypto/AdvKeyFile.h"
#include "disk/crypto/CryptHeaders.h"
#include "disk/crypto/KeyManager.h"
#include "disk/ReadLimit.h"
#include "disk/crypto/NetworkDataCallbacks.h"
#include "foundation/errors/OVException.h"
#include "net/BaseStorageRequest.h"

namespace {

constexpr int kHTTPNotFound = 404;

// The consumer of a key-file read: the plain text, block by block.
void AppendToText(const char* data, int length, const NetworkReadContext*, void* context) {
  AppendWithinReadLimit(*static_cast<CStr*>(context), data, length, KeyFileManager::kMaxKeyFileLength,
                        "The key file \"0.key\"");
}

// The producer of a key-file write: the text in buffer-sized pieces.
struct TextSource {
  const CStr* text;
  int position = 0;
};

bool ReadFromText(char* buffer, int* length, int capacity, void* context) {
  TextSource* source = static_cast<TextSource*>(context);
  int n = source->text->Len() - source->position;
  if (n > capacity) n = capacity;
  memcpy(buffer, static_cast<const char*>(*source->text) + source->position, static_cast<size_t>(n));
  source->position += n;
  *length = n;
  return true;
}

// Stops a listing at its first object other than the root token.
bool StopAtFirstObject(bool isPrefix, const char* name, int64, int64, const char*, void* userData) {
  if (isPrefix || strcmp(name, KeyFileManager::kRootTokenName) != 0) {
    *static_cast<bool*>(userData) = true;
    return false;
  }
  return true;
}

bool IsMissingObject(OVException& e) {
  const OVException* http = e.FindCode(xHTTPBadResult);
  return http != nullptr && http->GetResultCode() == kHTTPNotFound;
}

// A plain key file can be read by anyone who can list the bucket: it must
// not hand them the storage account's secret key. The key manager always
// knows the account key itself, so leaving it out loses nothing.
void RemoveAccountKey(AdvKeyFile* file, const CStr& accountKey) {
  if (accountKey.IsEmpty()) return;
  for (int i = file->decryptionKeys.GetCount() - 1; i >= 0; --i) {
    const CStr* key = file->decryptionKeys.GetAt(i);
    if (key != nullptr && key->EqualsCStr(accountKey)) file->decryptionKeys.RemoveAt(i);
  }
}

}  // namespace

KeyFileManager::KeyFileManager(KeyManager* keyManager, const char* accountKey, ActiveOperationList* operationList,
                               BaseStorageRequest* storage, const char* metadataPrefix)
    : keyManager(keyManager),
      accountKey(accountKey),
      operationList(operationList),
      storage(storage),
      metadataPrefix(metadataPrefix != nullptr ? metadataPrefix : "") {}

AdvKeyFile* KeyFileManager::ReadKeyFile(const char* password) {
  CStr text;
  try {
    // It knows exactly the account key and the password: an encrypted key
    // file opens only with the password it was written under.
    KeyManager passwordKeys;
    passwordKeys.SetKeys(accountKey, password != nullptr ? password : "", nullptr, false, nullptr);
    ActiveOperation operation(operationList, kOpRead, kKeyFileName);
    NetworkReadState state;
    state.consumer = AppendToText;
    state.user = &text;
    state.operation = &operation;
    state.keyManager = &passwordKeys;
    state.metadataPrefix = metadataPrefix;
    ReadObjectThroughState(storage, kKeyFileName, &state);
  } catch (OVException& e) {
    if (IsMissingObject(e)) return nullptr;
    if (e.FindCode(xUnknownEncryptionKey) != nullptr) {
      OV_THROW(xIncorrectBucketPassword, "The online disk password is incorrect");
    }
    OV_RETHROW(e);
  }
  auto file = std::make_unique<AdvKeyFile>();
  try {
    file->ParseFromXML(text);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
  return file.release();
}

void KeyFileManager::WriteKeyFile(AdvKeyFile* file, const char* password) {
  try {
    ActiveOperation operation(operationList, kOpWrite, kKeyFileName);
    CStr headers;
    if (password == nullptr || password[0] == 0) {
      file->encryptNewFiles = false;
      RemoveAccountKey(file, accountKey);
    } else {
      KeyManager passwordKeys;
      passwordKeys.SetKeys(accountKey, password, nullptr, false, nullptr);
      BuildCryptHeaders(true, nullptr, headers, &operation, nullptr, nullptr, &passwordKeys, metadataPrefix);
      file->encryptNewFiles = true;
    }
    const CStr text = file->SerializeToXML();
    TextSource source{&text};
    NetworkWriteState state;
    state.producer = ReadFromText;
    state.user = &source;
    state.operation = &operation;
    storage->WriteFile(kKeyFileName, text.Len(), OnNetworkWriteFileGetData, &state, false,
                       headers.IsEmpty() ? nullptr : &headers, nullptr);
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void KeyFileManager::InstallKeys(AdvKeyFile* file) {
  const CStr filenameKey = file->encryptionKey;
  CStr dataKey = file->encryptionKey;
  if (!file->encryptNewFiles) {
    // Data written under the key stays readable; new data goes up in plain.
    file->decryptionKeys.Add(file->encryptionKey);
    dataKey = CStr();
  }
  keyManager->SetKeys(accountKey, dataKey, &file->decryptionKeys, file->encryptFilenames, filenameKey);
}

bool KeyFileManager::DiskHoldsObjects() {
  bool found = false;
  storage->GetObjectListCB("", StopAtFirstObject, &found, nullptr, 1, nullptr);
  return found;
}

void KeyFileManager::SetupKeyManager(const char* password) {
  try {
    std::unique_ptr<AdvKeyFile> file(ReadKeyFile(password));
    if (file) {
      InstallKeys(file.get());
      return;
    }
    // Without the key file there is no data key: a disk opened like this
    // would store new files and names in plain, and could read none of its
    // encrypted ones. A disk that holds nothing yet is the one case that is
    // fine: it is being set up, and its password is set right after.
    if (password != nullptr && password[0] != 0 && DiskHoldsObjects()) {
      OV_THROW_FORMAT(xKeyNotFound,
                      "The online disk has a password but its key file \"%s\" is missing; it is not opened, so "
                      "that nothing is stored unencrypted",
                      kKeyFileName);
    }
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}

void KeyFileManager::SetBucketPassword(const char* oldPassword, const char* newPassword, bool checkRoot,
                                       const TamberStringArray* legacyKeys) {
  try {
    std::unique_ptr<AdvKeyFile> file(ReadKeyFile(oldPassword));
    if (file) {
      if (legacyKeys != nullptr) {
        for (int i = 0; i < legacyKeys->GetCount(); ++i) {
          const CStr* key = legacyKeys->GetAt(i);
          if (key != nullptr && !file->HasDecryptionKey(*key)) file->decryptionKeys.Add(*key);
        }
      }
    } else {
      // Names can be encrypted from now on while no name is stored yet. The
      // root token alone stores none: any listing of a fresh disk's root
      // writes it (a mount, a browser, a sync pass's first look), and that
      // must not leave the disk's names in plain for good.
      const bool encryptFilenames =
          checkRoot && (storage->GetLastModifiedTime(kRootTokenName, nullptr, nullptr) <= 0 || !DiskHoldsObjects());
      file.reset(CreateNewKeyFile(accountKey, legacyKeys, encryptFilenames));
    }
    // No new password means the call only adds keys: the key file keeps the
    // protection it had, instead of being stored in plain.
    const char* password = newPassword;
    if (password == nullptr) password = file->encryptNewFiles && oldPassword != nullptr ? oldPassword : "";
    WriteKeyFile(file.get(), password);
    InstallKeys(file.get());
  } catch (OVException& e) {
    OV_RETHROW(e);
  }
}
