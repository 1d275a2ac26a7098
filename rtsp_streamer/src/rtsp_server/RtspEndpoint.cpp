/*
 * Keeps the credentials and names that the getters return as stored, while both session look-ups
 * find nothing unless a subclass overrides them.
 */
#include "RtspEndpoint.h"

bool RtspEndpoint::setAuthConfig(const std::string& realm, const std::string& user, const std::string& password) {
    realm_ = realm;
    user_ = user;
    password_ = password;
    // An empty password still enables authentication, and a later call without a realm or user
    // disables it.
    authEnabled_ = !realm.empty() && !user.empty();
    return authEnabled_;
}

void RtspEndpoint::setSessionName(const std::string& name) { sessionName_ = name; }
std::string RtspEndpoint::getSessionName() const { return sessionName_; }
std::string RtspEndpoint::getAgentName() const { return agentName_; }
std::shared_ptr<StreamSession> RtspEndpoint::lookupSession(const std::string&) { return nullptr; }
std::shared_ptr<StreamSession> RtspEndpoint::lookupSession(uint32_t) { return nullptr; }
