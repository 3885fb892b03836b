// A small reader for iproute2's JSON output (ip -j), enough for its objects,
// arrays, strings, numbers and literals.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tun_test {

struct Json {
    enum Type { NUL, BOOL, NUM, STR, ARR, OBJ } type = NUL;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<Json> arr;
    std::vector<std::pair<std::string, Json>> obj;

    const Json *get(const std::string &key) const
    {
        for (const auto &kv : obj)
            if (kv.first == key)
                return &kv.second;
        return nullptr;
    }
    std::string text(const std::string &key, const std::string &dflt = "-") const
    {
        const Json *v = get(key);
        if (!v)
            return dflt;
        if (v->type == STR)
            return v->str;
        if (v->type == NUM)
            return std::to_string((long long)v->num);
        return dflt;
    }
    bool contains_str(const std::string &s) const
    {
        for (const auto &v : arr)
            if (v.type == STR && v.str == s)
                return true;
        return false;
    }
};

class JsonReader {
  public:
    explicit JsonReader(const std::string &s) : s_(s) {}
    // An empty or malformed text reads as an empty array.
    Json read()
    {
        Json v;
        if (!value(v)) {
            v = Json();
            v.type = Json::ARR;
        }
        return v;
    }

  private:
    const std::string &s_;
    size_t i_ = 0;

    void ws()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
            ++i_;
    }
    bool string(std::string &out)
    {
        if (i_ >= s_.size() || s_[i_] != '"')
            return false;
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
                ++i_;
                const char c = s_[i_];
                out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
            } else {
                out.push_back(s_[i_]);
            }
            ++i_;
        }
        if (i_ >= s_.size())
            return false;
        ++i_;
        return true;
    }
    bool value(Json &v)
    {
        ws();
        if (i_ >= s_.size())
            return false;
        const char c = s_[i_];
        if (c == '{') {
            v.type = Json::OBJ;
            ++i_;
            ws();
            if (i_ < s_.size() && s_[i_] == '}')
                return ++i_, true;
            for (;;) {
                ws();
                std::string key;
                if (!string(key))
                    return false;
                ws();
                if (i_ >= s_.size() || s_[i_] != ':')
                    return false;
                ++i_;
                Json item;
                if (!value(item))
                    return false;
                v.obj.emplace_back(std::move(key), std::move(item));
                ws();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (i_ < s_.size() && s_[i_] == '}')
                    return ++i_, true;
                return false;
            }
        }
        if (c == '[') {
            v.type = Json::ARR;
            ++i_;
            ws();
            if (i_ < s_.size() && s_[i_] == ']')
                return ++i_, true;
            for (;;) {
                Json item;
                if (!value(item))
                    return false;
                v.arr.push_back(std::move(item));
                ws();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (i_ < s_.size() && s_[i_] == ']')
                    return ++i_, true;
                return false;
            }
        }
        if (c == '"') {
            v.type = Json::STR;
            return string(v.str);
        }
        for (const char *lit : {"true", "false", "null"}) {
            const size_t n = strlen(lit);
            if (s_.compare(i_, n, lit) == 0) {
                i_ += n;
                v.type = lit[0] == 'n' ? Json::NUL : Json::BOOL;
                v.b = lit[0] == 't';
                return true;
            }
        }
        char *end = nullptr;
        v.num = strtod(s_.c_str() + i_, &end);
        if (end == s_.c_str() + i_)
            return false;
        v.type = Json::NUM;
        i_ = (size_t)(end - s_.c_str());
        return true;
    }
};

inline Json parse_json(const std::string &s)
{
    return JsonReader(s).read();
}

} // namespace tun_test
