// What an RTSP connection needs of its server: settings and session look-ups.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class StreamSession;

class RtspEndpoint {
public:
    virtual ~RtspEndpoint() = default;

    // Stores the credentials; authentication stays enabled only with a realm and a user.
    virtual bool setAuthConfig(const std::string& realm, const std::string& user, const std::string& password);
    virtual void setSessionName(const std::string& name);
    virtual std::string getSessionName() const;
    virtual std::string getAgentName() const;
    virtual std::shared_ptr<StreamSession> lookupSession(const std::string& suffix);
    virtual std::shared_ptr<StreamSession> lookupSession(uint32_t sessionId);

    bool authEnabled() const { return authEnabled_; }

protected:
    bool authEnabled_ = false;
    std::string realm_;
    std::string user_;
    std::string password_;
    std::string sessionName_;
    std::string agentName_;
};
