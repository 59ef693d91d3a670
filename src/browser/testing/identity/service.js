importScripts('/surfaces.js');
const profile = new URLSearchParams(location.search).get('profile');
self.addEventListener('install', (event) => event.waitUntil(reportSurfaces('service', profile)));
