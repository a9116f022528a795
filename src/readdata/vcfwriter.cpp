// VCFWriter: opening, contig bracketing, step merges through copy_range and the BlockMap, appending finished files, closing; copyAndIndexVcf.
#include "readdata/vcfwriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <typeinfo>

#include "base/runstatus.h"
#include "base/strings.h"
#include "output/outputfiles.h"
#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"
#include "readdata/tabix.h"
#include "readdata/vcfcache.h"
#include "readdata/vcfheader.h"

namespace korva::inline readdata {

namespace {

// Closes a handle and reports whether everything reached the file: 0, or -1.
int closeHandle(IOHandle* h) {
    if (auto* b = dynamic_cast<BGZFHandle*>(h)) return b->close();
    if (auto* p = dynamic_cast<POSIXIOHandle*>(h)) return p->close();
    return h->flush();
}

// A reader on an open descriptor (standard input, a pipe): BGZF when its first bytes are the
// gzip magic, plain text otherwise. Null on failure.
std::unique_ptr<IOHandle> openInputStream(int fd, const char* name) {
    auto plain = std::make_unique<POSIXIOHandle>(fd, false);
    unsigned char magic[2];
    if (plain->peek(magic, 2) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return plain;
    auto bgzf = std::make_unique<BGZFHandle>();
    FILE* f = handleFileOpen(std::move(plain));
    if (!f) return nullptr;
    if (bgzf->openStream(f, name, "r") != 0) return nullptr;
    return bgzf;
}

}  // namespace

VCFWriter::IndexEntryGuard::~IndexEntryGuard() {
    GenomeIndex::ContigIndex* ci = writer_->current_.get();
    // A record the index cannot take marks the contig index; the merge or the save reports it.
    if (ci && writer_->out_) ci->add(start_, end_, writer_->out_->seek(0, SEEK_CUR));
}

VCFWriter::VCFWriter(const std::string& name) : name_(name) { param_.type = "vcf"; }

VCFWriter::VCFWriter(const std::string& name, const GenomeIndex::Param& param) : name_(name), param_(param) {}

VCFWriter::~VCFWriter() {
    if (out_ || index_) {
        try {
            close();
        } catch (const std::exception& e) {
            setRunFailed(e);
        }
    }
    current_.reset();
    out_.reset();
    discardOutput(pending_);
}

void VCFWriter::raise(const std::string& what) const { throw InputError(name_ + ": " + what); }

void VCFWriter::cloneFrom(const VCFWriter& main) {
    param_ = main.param_;
    template_ = main.out_.get();
    index_ = main.index_;
    shard_ = true;
}

std::unique_ptr<VCFWriter> VCFWriter::clone() {
    auto w = std::make_unique<VCFWriter>(name_, param_);
    w->cloneFrom(*this);
    return w;
}

void VCFWriter::open(const char* path) {
    if (exclusive_) {
        struct stat st;
        for (const char* suffix : {"", ".idx", ".tbi"}) {
            std::string name = std::string(path) + suffix;
            if (lstat(name.c_str(), &st) == 0) raise("failed to open output file " + std::string(path) + ", file " + name + " exists");
        }
    }
    const char* mode = exclusive_ ? "wx" : "w";
    if (shard_) {
        out_ = template_ ? template_->open(path, mode) : openIOHandle(path, mode);
        if (!out_) raise(std::string("failed to open output file ") + path);
        path_ = path;
        return;
    }
    // The output and its index are written under a pending name (same ending, so the same
    // kind) and renamed into place only when complete.
    discardOutput(pending_);
    pending_ = createPendingOutput(path);
    out_ = template_ ? template_->open(pending_.c_str(), "w") : openIOHandle(pending_.c_str(), "w");
    if (!out_) {
        discardOutput(pending_);
        pending_.clear();
        raise(std::string("failed to open output file ") + path);
    }
    path_ = path;
    ownIndex(openVariantIndexForOutput(pending_.c_str(), param_, isDirectOutput(pending_)));
}

void VCFWriter::commit() {
    // An index of the other kind beside the output belongs to older data: it goes when the
    // output is renamed into place, with the rest of the run's outputs.
    std::string pending = std::move(pending_);
    pending_.clear();
    commitOutput(pending, path_);
}

void VCFWriter::close() {
    if (out_) {
        if (!shard_) merge(static_cast<Result*>(nullptr), nullptr);
        std::string err;
        if (out_->flush() < 0 || closeHandle(out_.get()) < 0) err = out_->error_string();
        out_.reset();
        if (!err.empty()) {
            // An output that did not reach the disk whole is no output, and gets no index.
            ownIndex(nullptr);
            discardOutput(pending_);
            pending_.clear();
            raise("failed to close output file " + path_ + ", " + err);
        }
    }
    if (shard_) return;
    if (!index_) {
        if (!pending_.empty()) commit();
        return;
    }
    if (failed_) {
        // An output that misses part of a step's data is dropped, index and all.
        ownIndex(nullptr);
        discardOutput(pending_);
        pending_.clear();
        return;
    }
    // A device or pipe is written as it is: its index is kept in memory only.
    bool ok = isDirectOutput(pending_) || index_->save(pending_.c_str(), path_.c_str());
    ownIndex(nullptr);
    if (!ok) {
        discardOutput(pending_);
        pending_.clear();
        raise("failed to save index for file " + path_);
    }
    commit();
}

void VCFWriter::abandon() {
    failed_ = true;
    try {
        close();
    } catch (const std::exception&) {
    }
}

void VCFWriter::writeHeader(VCFHeader& header) {
    if (!header.write(out_.get()) || out_->error()) raise("failed to write vcf header to file " + path_ + ", " + out_->error_string());
}

void VCFWriter::beginContig(const char* name) {
    if (!out_ || !index_) raise("no output open for contig " + std::string(name));
    current_ = index_->newContigIndex(name);
    current_->init(out_->seek(0, SEEK_CUR));
}

void VCFWriter::endContig(Result& result) {
    if (!current_) return;
    current_->finish();
    result.ci = std::move(current_);
}

void VCFWriter::startContig(const std::string& name) {
    current_ = index_->newContigIndex(name.c_str());
    current_->init(out_->seek(0, SEEK_CUR));
}

void VCFWriter::closeContig() {
    std::unique_ptr<GenomeIndex::ContigIndex> ci = std::move(current_);
    // An empty contig leaves no entry in a whole output.
    if (!ci || (ci->count == 0 && !param_.partial)) return;
    ci->finish();
    finishContig(std::move(ci));
}

void VCFWriter::finishContig(std::unique_ptr<GenomeIndex::ContigIndex> ci, const std::string& who) {
    if (!ci) return;
    const std::string prefix = (who.empty() ? name_ : who) + ": " + path_ + ": ";
    if (!ci->error.empty()) throw InputError(prefix + ci->error);
    // Contigs arrive in genome order; a second arrival means the data was out of order.
    const std::string contig = ci->name;
    if (!index_->addContigIndex(std::move(ci))) throw InputError(prefix + "contig " + contig + " written twice");
}

void VCFWriter::copyStep(const GenomeIndex::ContigIndex& ci, IOHandle* source) {
    BlockMap map;
    int rc = out_->copy_range(source, ci.beginOffset, ci.currentOffset, &map);
    if (rc < 0) failed_ = true;
    if (rc == -1) raise("Incompatible temp file format");
    if (rc == -2) raise("failed to read from temp file " + source->path() + ", " + source->error_string());
    if (rc < 0) raise("failed to read write to file " + path_ + ", " + out_->error_string());
    if (!current_->add(ci, map)) {
        // Reported here once; the close drops the contig and writes no index.
        std::string err = current_->error;
        current_.reset();
        failed_ = true;
        raise(err);
    }
}

void VCFWriter::mergeStep(Result*, GenomeIndex::ContigIndex* c, IOHandle* source) {
    if (!(current_ && c && current_->name == c->name)) {
        if (current_) closeContig();
        if (!c) return;
        startContig(c->name);
    }
    if (c->count == 0) return;
    copyStep(*c, source);
}

void VCFWriter::mergeFile(Result* result, const char* tempPath) {
    if (!out_) raise(std::string("no output open to append ") + tempPath);
    std::unique_ptr<IOHandle> source = out_->open(tempPath, "r");
    if (!source) raise(std::string("failed to open temp file ") + tempPath + ", " + strerror(errno));
    merge(result, source.get());
}

std::unique_ptr<IOHandle> VCFWriter::openSource(const char* path) {
    if (!out_) raise(std::string("no output open to append ") + path);
    std::unique_ptr<IOHandle> source = out_->open(path, "r");
    if (!source) raise(std::string("failed to open file ") + path + ", " + strerror(errno));
    return source;
}

int64_t VCFWriter::copyHeader(IOHandle* source, const char* path, bool write, bool stopAtBlockLines,
                              VCFHeader* parsed) {
    // Line by line, each checked as it comes in: a NUL byte or an endless line ends the copy.
    LineReader lines(handleLineSource(source), path, static_cast<size_t>(maxVcfRecordSize()), "VCF file");
    for (;;) {
        int64_t lineStart = source->seek(0, SEEK_CUR);
        const bool any = lines.next();
        const std::string& line = lines.line();
        const bool header = any && line[0] == '#' && !(stopAtBlockLines && line.starts_with("#FGQB\t"));
        if (!header) {
            if (any && source->seek(lineStart, SEEK_SET) < 0)
                raise(std::string("failed to read from file ") + path + ", " + source->error_string());
            return lineStart;
        }
        if (write && (out_->write(line.data(), line.size()) != ssize_t(line.size()) || out_->write("\n", 1) != 1))
            raise("failed to write vcf header to file " + path_ + ", " + out_->error_string());
        if (parsed) parsed->parseLine(line);
    }
}

std::unique_ptr<GenomeIndex> VCFWriter::loadFileIndex(const char* path) {
    std::unique_ptr<GenomeIndex> fileIndex = openVariantIndex(path, param_);
    if (!fileIndex->load(path)) {
        const std::string why = vcfIndexAdvice(path);
        raise(std::string("failed to load index for file ") + path + (why.empty() ? "" : ": " + why));
    }
    const GenomeIndex& loaded = *fileIndex;
    if (index_ && typeid(loaded) != typeid(*index_))
        raise(std::string("cannot append file ") + path + " to " + path_ +
              ": one is BGZF-compressed with a .tbi index, the other plain text with a .idx index");
    return fileIndex;
}

void VCFWriter::merge(const char* path) {
    if (!out_) raise(std::string("no output open to append ") + path);
    std::unique_ptr<GenomeIndex> fileIndex = loadFileIndex(path);
    bool outputEmpty = out_->seek(0, SEEK_CUR) == 0;
    if (fileIndex->total() == 0) {
        // No records: only the header, and only while the output has none yet.
        if (outputEmpty) {
            std::unique_ptr<IOHandle> source = openSource(path);
            copyHeader(source.get(), path, true, false);
        }
        return;
    }
    if (index_->total() == 0 && !(current_ && current_->count > 0)) {
        ownIndex(fileIndex->cloneEmpty());
    }
    std::unique_ptr<IOHandle> source = openSource(path);
    if (outputEmpty) copyHeader(source.get(), path, true, false);
    for (const Contig& contig : fileIndex->contigs()) {
        GenomeIndex::ContigIndex* ci = fileIndex->find(contig.name);
        if (!ci || ci->count <= 0) continue;
        Result local;
        mergeStep(&local, ci, source.get());
    }
}

namespace {

// Reads the VCF lines of source (copying them to out when given) and indexes its records into
// index, at the offsets of positions (out when copying, else source): each contig's data begins
// at its first record line and ends after its last, the lines starting with '#' aside.
void indexVcfLines(IOHandle* source, IOHandle* out, IOHandle* positions, const char* input, const char* output,
                   GenomeIndex& index) {
    auto readFail = [&]() {
        throw InputError(std::string("Failed to read from file ") + input + ", " + source->error_string());
    };

    VCFHeader header;
    std::set<std::string> seen;
    bool contigsSet = false;
    // Largest end a record may have: the binning scheme of a .tbi; 32-bit signed positions in a .idx.
    const uint64_t endLimit = dynamic_cast<Tabix*>(&index) ? Tabix::kMaxPosition : INT32_MAX;
    bool badEndReported = false;
    std::unique_ptr<GenomeIndex::ContigIndex> current;
    int64_t lineStart = positions->seek(0, SEEK_CUR);
    const size_t limit = static_cast<size_t>(maxVcfRecordSize());
    std::string line;
    char buf[65536];
    for (uint64_t lineNo = 1;; ++lineNo) {
        line.clear();
        bool any = false;
        for (;;) {
            ssize_t n = source->read_until(buf, sizeof buf, '\n');
            if (n < 0) readFail();
            if (n == 0) break;
            any = true;
            if (out && out->write(buf, n) != n)
                throw InputError(std::string("Failed to write to file ") + output + ", " + out->error_string());
            // A line of limit bytes is kept with its end, which tells it from a longer one.
            if (line.size() <= limit) line.append(buf, std::min<size_t>(n, limit + 1 - line.size()));
            if (buf[n - 1] == '\n') break;
        }
        if (!any) break;
        const bool tooLong = line.size() > limit && line.back() != '\n';
        if (tooLong && line[0] == '#') {
            // A header line past the bound is copied and skipped, as the header reader skips it.
            lineStart = positions->seek(0, SEEK_CUR);
            continue;
        }
        if (tooLong)
            throw InputError(std::string("Input file ") + input + " has a line longer than " +
                             std::to_string(limit) + " bytes at line " + std::to_string(lineNo));
        int64_t lineEnd = positions->seek(0, SEEK_CUR);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty() && line[0] == '#') {
            header.parseLine(line);
            lineStart = lineEnd;
            continue;
        }
        // Up to 8 fields: CHROM POS ID REF ALT QUAL FILTER INFO.
        const char* f[8];
        size_t len[8];
        int nf = 0;
        size_t p = 0;
        while (nf < 8) {
            size_t tab = line.find('\t', p);
            size_t e = tab == std::string::npos ? line.size() : tab;
            f[nf] = line.c_str() + p;
            len[nf] = e - p;
            ++nf;
            if (tab == std::string::npos) break;
            p = tab + 1;
        }
        if (nf < 4) throw InputError("Too few fields at line " + std::to_string(lineNo));
        std::string contig(f[0], len[0]);
        std::string posText(f[1], len[1]);
        long long pos = 0;
        auto unsorted = [&]() {
            throw InputError(std::string("Input file ") + input + " is not sorted at line " +
                             std::to_string(lineNo) + " (" + contig + ":" + posText + ")");
        };
        // "12x", " 12" or an empty POS is no position.
        if (!parseWholeInteger(posText, 1, UINT32_MAX, pos))
            throw InputError(std::string("Input file ") + input + " has an invalid position at line " +
                             std::to_string(lineNo) + " (" + contig + ":" + posText + ")");
        uint64_t s = pos - 1;
        uint64_t e = s + len[3];
        if (nf == 8) {
            std::string info(f[7], len[7]);
            for (size_t k = info.find("END="); k != std::string::npos; k = info.find("END=", k + 4)) {
                if (k == 0 || info[k - 1] == ';') {
                    // An END below POS, or beyond what the index can hold, is ignored (as tabix
                    // does); the first one is reported.
                    const char* text = info.c_str() + k + 4;
                    char* stop = nullptr;
                    errno = 0;
                    unsigned long long v = strtoull(text, &stop, 10);
                    if (stop == text || *text == '-' || errno == ERANGE) break;
                    if (v > s && v <= endLimit) {
                        e = v;
                    } else if (!badEndReported) {
                        badEndReported = true;
                        fprintf(stderr,
                                "Warning: %s: INFO/END=%s at %s:%s is %s; the tag is ignored for indexing (only "
                                "the first such END is reported)\n",
                                input, std::string(text, static_cast<const char*>(stop)).c_str(), contig.c_str(), posText.c_str(),
                                v <= s ? "smaller than POS" : "beyond the largest position the index can hold");
                    }
                    break;
                }
            }
        }
        if (e > UINT32_MAX) e = UINT32_MAX;
        if (!current || current->name != contig) {
            if (!seen.insert(contig).second) unsorted();  // the contig occurs again after another
            if (!contigsSet) {
                contigsSet = true;
                for (auto& [assembly, list] : header.getContigs()) {
                    bool listed = false;
                    for (const Contig& c : list) listed |= contig == c.name;
                    if (listed) {
                        index.setContigs(list);
                        break;
                    }
                }
            }
            if (current) {
                current->finish();
                if (!index.addContigIndex(std::move(current))) unsorted();
            }
            current = index.newContigIndex(contig.c_str());
            current->init(lineStart);
        }
        if (s < e) {
            if (current->count > 0 && s < current->pos) unsorted();
            if (!current->add(static_cast<uint32_t>(s), static_cast<uint32_t>(e), lineEnd))
                throw InputError(std::string("Input file ") + input + ": " + current->error);
        }
        lineStart = lineEnd;
    }
    if (current) {
        current->finish();
        if (!index.addContigIndex(std::move(current)))
            throw InputError(std::string("Input file ") + input + " is not sorted");
    }
}

}  // namespace

void copyAndIndexVcf(const char* input, const char* output, FILE* stream) {
    std::unique_ptr<IOHandle> out;
    std::unique_ptr<IOHandle> source;
    if (output) {
        out = openIOHandle(output, "w");
        if (!out) throw InputError(std::string("Failed to create file ") + output + ", " + strerror(errno));
        int fd = -1;
        if (stream) fd = dup(fileno(stream));
        else if (strcmp(input, "-") == 0) fd = dup(STDIN_FILENO);
        if (stream || strcmp(input, "-") == 0) {
            if (fd >= 0) source = openInputStream(fd, input);
        } else {
            source = openIOHandle(input, "r");
        }
    } else {
        source = openIOHandle(input, "r");
    }
    if (!source) throw InputError(std::string("Failed to open file ") + input + ", " + strerror(errno));
    const char* dataPath = output ? output : input;
    GenomeIndex::Param param;
    param.type = "vcf";
    // In place too, the file's name decides the index kind, and an index of the other kind
    // left beside the file goes, so that no reader pairs the file with a stale index.
    std::unique_ptr<GenomeIndex> index = openVariantIndexForOutput(dataPath, param);
    IOHandle* positions = output ? out.get() : source.get();
    indexVcfLines(source.get(), out.get(), positions, input, output, *index);
    if (out) {
        int rc = closeHandle(out.get());
        std::string err = rc < 0 ? out->error_string() : "";
        out.reset();
        if (rc < 0) throw InputError(std::string("Failed to write to file ") + output + ", " + err);
    }
    if (!index->save(dataPath, dataPath)) throw InputError("Failed to save index");
}

std::unique_ptr<GenomeIndex> indexVcfFile(const char* path) {
    GenomeIndex::Param param;
    param.type = "vcf";
    std::unique_ptr<GenomeIndex> index = openVariantIndex(path, param);
    std::unique_ptr<IOHandle> source = openIOHandle(path, "r");
    if (!source) throw InputError(std::string("Failed to open file ") + path + ", " + strerror(errno));
    indexVcfLines(source.get(), nullptr, source.get(), path, nullptr, *index);
    return index;
}

}  // namespace korva::inline readdata
