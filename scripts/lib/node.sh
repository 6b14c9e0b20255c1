# Sourced by the scripts (from the tree's root): the Node.js the page is built and tested
# with. The page's tools need Node.js 20.19 or later (vite 8) and npm. When the machine's
# own is older or missing, Node.js and npm come from the npm registry as packages into
# .tools/node/ in this tree, never over the system's; the scripts then put that folder
# first on PATH.
project_node_version=20.20.2
project_npm_version=10.8.2
project_node_bin="$PWD/.tools/node/node_modules/.bin"

[[ -x "$project_node_bin/node" ]] && export PATH="$project_node_bin:$PATH"

# Whether the node and npm on PATH will do.
node_ready() {
  command -v node >/dev/null && command -v npm >/dev/null || return 1
  node -e 'const [major, minor] = process.versions.node.split(".").map(Number);
           process.exit(major > 20 || (major === 20 && minor >= 19) ? 0 : 1)'
}

install_project_node() {
  local arch
  case "$(uname -m)" in
    x86_64) arch=x64 ;;
    aarch64) arch=arm64 ;;
    *) echo "setup: no Node.js package for $(uname -m); install Node.js 20.19 or later yourself" >&2; exit 1 ;;
  esac
  # Any npm fetches them, Debian's too (which brings its Node.js 18 along).
  command -v npm >/dev/null || apt_install npm
  echo "setup: installing Node.js $project_node_version and npm $project_npm_version into .tools/node/"
  mkdir -p .tools/node
  npm install --prefix .tools/node --no-save --no-audit --no-fund --no-package-lock \
    "node-linux-$arch@$project_node_version" "npm@$project_npm_version" >/dev/null
  export PATH="$project_node_bin:$PATH"
  hash -r
  node_ready || { echo "setup: the Node.js in .tools/node/ does not run here" >&2; exit 1; }
}
