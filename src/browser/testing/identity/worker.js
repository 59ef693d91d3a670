importScripts('/surfaces.js');
const query = new URLSearchParams(location.search);
reportSurfaces(query.get('kind'), query.get('profile'));
