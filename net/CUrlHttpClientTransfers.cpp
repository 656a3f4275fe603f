// CUrlHttpClient's GET, uploads and multipart posts, and the read function
// that streams an upload body from a file or from memory.
//
// The multipart post speaks libcurl's form API (curl_formadd), which newer
// libcurl headers mark deprecated in favour of the MIME API.
#define CURL_DISABLE_DEPRECATION 1

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "base/ErrnoText.h"
#include "net/CUrlHttpClient.h"

namespace {

// Owns the parts curl_formadd chains together.
class Form {
 public:
  Form() = default;
  ~Form() { curl_formfree(first_); }
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  curl_httppost* first() const { return first_; }

  CURLFORMcode addText(const CUrlHttpClient::QueryParam& param) {
    return curl_formadd(&first_, &last_, CURLFORM_COPYNAME, param.name.c_str(), CURLFORM_COPYCONTENTS,
                        param.value.c_str(), CURLFORM_END);
  }

  CURLFORMcode addFile(const CUrlHttpClient::QueryParam& param) {
    if (param.contentType.empty()) {
      return curl_formadd(&first_, &last_, CURLFORM_COPYNAME, param.name.c_str(), CURLFORM_FILENAME,
                          param.fileName.c_str(), CURLFORM_FILE, param.value.c_str(), CURLFORM_END);
    }
    return curl_formadd(&first_, &last_, CURLFORM_COPYNAME, param.name.c_str(), CURLFORM_FILENAME,
                        param.fileName.c_str(), CURLFORM_FILE, param.value.c_str(), CURLFORM_CONTENTTYPE,
                        param.contentType.c_str(), CURLFORM_END);
  }

 private:
  curl_httppost* first_ = nullptr;
  curl_httppost* last_ = nullptr;
};

}  // namespace

bool CUrlHttpClient::doGet(const std::string& url, long connectTimeoutMs) {
  if (!url.empty()) setUrl(url);
  CURL* curl = curl_.get();
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  startTransfer();
  if (!applyMethod()) curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  transferKind_ = kGet;
  return performTransfer();
}

bool CUrlHttpClient::openUploadFile(const std::string& filePath) {
  // Nothing is queued or cleared yet: the caller's settings stay for the next
  // try, and only the error text tells what went wrong.
  const auto fail = [this](const std::string& message) {
    curlResult_ = CURLE_READ_ERROR;
    const size_t length = std::min(message.size(), sizeof errorBuffer_ - 1);
    std::memcpy(errorBuffer_, message.data(), length);
    errorBuffer_[length] = '\0';
    return false;
  };
  if (filePath.empty()) return fail("No upload file given");
  CUrlHttpClientInternal::File file(std::fopen(filePath.c_str(), "rb"));
  if (!file) return fail("Cannot open the upload file " + filePath + ": " + errnoText(errno));
  if (fseeko(file.get(), 0, SEEK_END) != 0) return fail("Cannot size the upload file " + filePath);
  const off_t size = ftello(file.get());
  if (size < 0 || fseeko(file.get(), 0, SEEK_SET) != 0) return fail("Cannot size the upload file " + filePath);

  uploadSourceSize_ = size;
  uploadLength_ = size;
  if (hasChunkRange()) {
    uploadLength_ = chunkSize_;
    if (fseeko(file.get(), static_cast<off_t>(chunkOffset_), SEEK_SET) != 0) {
      return fail("Cannot seek in the upload file " + filePath);
    }
  }
  uploadFile_ = std::move(file);
  return true;
}

bool CUrlHttpClient::doUpload(const std::string& filePath, long connectTimeoutMs) {
  CURL* curl = curl_.get();
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  if (!openUploadFile(filePath)) return false;
  transferKind_ = kFileUploadOrMultipart;
  startTransfer();
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &CUrlHttpClient::readFunction);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READDATA, this);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(uploadLength_));
  return performTransfer();
}

bool CUrlHttpClient::doUpload(const std::string& filePath, const std::string& data, long connectTimeoutMs) {
  CURL* curl = curl_.get();
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  if (!filePath.empty()) {
    if (!openUploadFile(filePath)) return false;
    transferKind_ = kFileUploadOrMultipart;
  } else {
    uploadText_ = data;
    readPosition_ = 0;
    uploadSourceSize_ = static_cast<int64_t>(data.size());
    uploadLength_ = uploadSourceSize_;
    transferKind_ = kPostOrMemoryUpload;
  }
  startTransfer();
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &CUrlHttpClient::readFunction);
  if (!applyMethod()) curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // No post fields: libcurl takes the body from the read function. That also
  // makes libcurl's request a POST again, so a PUT is asked for once more.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  if (method_ == "PUT") curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READDATA, this);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(uploadLength_));
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(uploadLength_));
  return performTransfer();
}

bool CUrlHttpClient::doUploadMultipartData(long connectTimeoutMs) {
  if (method_.empty()) method_ = "POST";
  CURL* curl = curl_.get();
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  startTransfer();
  applyMethod();

  Form form;
  for (const QueryParam& param : queryParams_) {
    const CURLFORMcode added = param.isFile ? form.addFile(param) : form.addText(param);
    if (added != CURL_FORMADD_OK) {
      failWithoutPerform(CURLE_BAD_FUNCTION_ARGUMENT,
                         "Cannot add the form part " + param.name + " (curl_formadd " + std::to_string(added) + ")");
      return finishTransfer();
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPPOST, form.first());
  // The form makes libcurl's request a POST whatever came before; any other
  // method goes on the request line over the form body.
  if (method_ != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_.c_str());
  transferKind_ = kFileUploadOrMultipart;
  perform();
  // The handle must not keep a pointer to the form once it is freed.
  curl_easy_setopt(curl, CURLOPT_HTTPPOST, static_cast<curl_httppost*>(nullptr));
  return finishTransfer();
}

size_t CUrlHttpClient::readFunction(char* buffer, size_t size, size_t count, void* clientData) {
  auto* client = static_cast<CUrlHttpClient*>(clientData);
  if (client == nullptr) return 0;
  const size_t wanted = size * count;

  if (client->uploadFile_) {
    FILE* file = client->uploadFile_.get();
    const int64_t start = client->hasChunkRange() ? client->chunkOffset_ : 0;
    const int64_t end = start + client->uploadLength_;
    const int64_t position = ftello(file);
    if (position < 0) return CURL_READFUNC_ABORT;
    if (position >= end) return 0;
    // Never more than announced: extra bytes would be read by the server as
    // the start of another request.
    const size_t room = static_cast<size_t>(end - position);
    const size_t got = std::fread(buffer, 1, wanted < room ? wanted : room, file);
    if (got == 0) {
      // Fewer bytes than announced (a range past the end, a file that shrank
      // or a read error): the server would wait for the rest for ever.
      try {
        client->callbackError_ =
            std::ferror(file) ? "Cannot read the upload file" : "The upload file ended before the announced length";
      } catch (const std::exception&) {
      }
      return CURL_READFUNC_ABORT;
    }
    return got;
  }

  const int64_t left = static_cast<int64_t>(client->uploadText_.size()) - client->readPosition_;
  const size_t copied = left <= 0 ? 0 : (static_cast<size_t>(left) < wanted ? static_cast<size_t>(left) : wanted);
  if (copied > 0) std::memcpy(buffer, client->uploadText_.data() + client->readPosition_, copied);
  client->readPosition_ += static_cast<int64_t>(copied);
  return copied;
}
