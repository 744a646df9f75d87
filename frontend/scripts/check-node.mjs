// Stops the build early, with a plain instruction, on a Node.js too old for Vite 6.
const [major, minor] = process.versions.node.split('.').map(Number)
if (major < 18 || (major === 18 && minor < 18)) {
  console.error(
    `Node.js ${process.versions.node} is too old for the web application's build: ` +
      'install Node.js 18.18 or newer (on Debian 12: apt-get install nodejs npm).'
  )
  process.exit(1)
}
