// The web console's one HTTP handler: exact-path routes, the access wrappers in front of
// every page, the static files, and the failure wrapper that turns a failing page into
// status 500 (logged) while the connection stays usable.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ctl_ng/views/services.h"
#include "libs/ctx/context.h"
#include "web/server.h"

namespace ctl_ng {

// The real collaborators: the ban store, the INI administrator password, the login over
// the user databases and the facades behind the menu flags.
views::Services DefaultServices();

// Builds the handler for one listening port. c is the server's context; the router keeps
// it only for its failure log. Pages run with the request's own context.
web::Handler Router(const ctx::Context& c);
web::Handler Router(const ctx::Context& c, views::Services services);

// A handler of the route table; file is the {file} segment of the static routes.
using RouteHandler = std::function<void(const ctx::Context&, const web::Request&, web::Response&,
                                        std::string_view file)>;

// Passes a request whose session names a logged-in user; else 303 to "/login".
RouteHandler authRequired(RouteHandler next);
// Passes a session made by the administrator's login; not logged in: 303 to "/login";
// anyone else: 303 to "/".
RouteHandler adminRequired(RouteHandler next);
// The reverse of authRequired: a logged-in request gets 303 to "/".
RouteHandler unauthRequired(RouteHandler next);
// A POST that does not come from a page of this console (Origin, else Referer) gets 403.
RouteHandler sameOriginPosts(RouteHandler next);

void iconsHandler(const ctx::Context&, const web::Request&, web::Response&, std::string_view file);
void cssHandler(const ctx::Context&, const web::Request&, web::Response&, std::string_view file);
void jsHandler(const ctx::Context&, const web::Request&, web::Response&, std::string_view file);

// The path in clean form: repeated "/", "." and ".." removed, rooted, the trailing "/" kept.
std::string CleanPath(std::string_view p);

}  // namespace ctl_ng
